// Firmware download in blocks of 512 and 64 bytes with vendor request 0xA0: the blocks on the wire, what
// lands in the camera's controller memory (16-bit addresses wrap), failed blocks, refused shapes, and
// every allocation failing in turn. Each suite runs with the bus completing inline and from its own thread.
#include <cstring>
#include <vector>

#include "driver/lumora_ioctl.h"
#include "platform/verifier/verifier.h"
#include "tests/support/driver_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An image whose blocks all differ, so a block sent from the wrong place or to the wrong address shows.
Bytes Image(size_t length) {
    Bytes image(length);
    for (size_t i = 0; i < length; ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + i / 64 * 13 + i / 512 * 29 + 1);
    }
    return image;
}

// A block as expected: its address, where it starts in the image, its length.
struct Block {
    uint16_t address;
    uint32_t offset;
    uint32_t length;
};

class FirmwareTest : public CompletionModeTest {
protected:
    void SetUp() override {
        CompletionModeTest::SetUp();
        OpenCamera();
        urbsSeen_ = UrbsAt(pdo_).size();
    }

    user::IoResult Load512(const Bytes& image) {
        return user::DeviceIoControl(handle_, IOCTL_LUMORA_FIRMWARE_LOAD_512, image.empty() ? nullptr : image.data(),
                                     static_cast<uint32_t>(image.size()), nullptr, 0);
    }

    // The load address followed by bytes that make a longer input where a case asks for one.
    user::IoResult Load64(uint16_t address, Bytes image, uint32_t inputLength = 2) {
        uint8_t input[8] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
        return user::DeviceIoControl(handle_, IOCTL_LUMORA_FIRMWARE_LOAD_64, input, inputLength,
                                     image.empty() ? nullptr : image.data(), static_cast<uint32_t>(image.size()));
    }

    // The URBs that reached the bus since the last call.
    std::vector<usb::SubmittedUrb> Sent() {
        std::vector<usb::SubmittedUrb> urbs = UrbsAt(pdo_);
        std::vector<usb::SubmittedUrb> sent(urbs.begin() + urbsSeen_, urbs.end());
        urbsSeen_ = urbs.size();
        return sent;
    }

    Bytes Memory() {
        Bytes memory;
        usb::WithCamera(pdo_, [&](camera::Camera& camera) {
            memory.assign(camera.memory, camera.memory + camera::MemorySize);
        });
        return memory;
    }

    // The blocks sent since the last call are exactly these host-to-device 0xA0 requests, in order.
    void ExpectBlocks(const std::vector<Block>& blocks) {
        std::vector<usb::SubmittedUrb> sent = Sent();
        ASSERT_EQ(sent.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "block " << i);
            const Block& b = blocks[i];
            const Bytes setup = {0x40, 0xA0, static_cast<uint8_t>(b.address), static_cast<uint8_t>(b.address >> 8),
                                 0, 0, static_cast<uint8_t>(b.length), static_cast<uint8_t>(b.length >> 8)};
            EXPECT_EQ(Bytes(sent[i].setup, sent[i].setup + 8), setup);
            EXPECT_EQ(sent[i].function, URB_FUNCTION_VENDOR_DEVICE);
            EXPECT_EQ(sent[i].headerLength, 136);
            EXPECT_EQ(sent[i].transferFlags, 0u);
            EXPECT_EQ(sent[i].requestedLength, b.length);
        }
    }

    // Memory as it was with the blocks written over it in order, wrapping at 64 KiB.
    static Bytes Written(Bytes memory, const Bytes& image, const std::vector<Block>& blocks) {
        for (const Block& b : blocks) {
            for (uint32_t i = 0; i < b.length; ++i) {
                memory[(b.address + i) % camera::MemorySize] = image[b.offset + i];
            }
        }
        return memory;
    }

    size_t urbsSeen_ = 0;
};

// ---- IOCTL_LUMORA_FIRMWARE_LOAD_512

std::vector<Block> WholeBlocks512(uint32_t count) {
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < count; ++i) {
        blocks.push_back({static_cast<uint16_t>(i * 512), i * 512, 512});
    }
    return blocks;
}

TEST_P(FirmwareTest, Firmware512SendsWholeBlocksFromZeroAndDropsTheRemainder) {
    struct Case {
        uint32_t length;
        uint32_t blocks;
    };
    for (const Case& c : {Case{1000, 1}, Case{511, 0}, Case{0, 0}, Case{1536, 3}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes");
        Bytes image = Image(c.length);
        Bytes before = Memory();
        user::IoResult result = Load512(image);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        ExpectBlocks(WholeBlocks512(c.blocks));
        EXPECT_EQ(Memory(), Written(before, image, WholeBlocks512(c.blocks)));
    }
}

// 129 blocks: the 16-bit address of block 128 is 0 again, so it lands over block 0.
TEST_P(FirmwareTest, Firmware512AddressWrapsAfter128Blocks) {
    Bytes image = Image(129 * 512);
    std::vector<Block> blocks = WholeBlocks512(129);
    EXPECT_EQ(blocks[127].address, 0xFE00);
    EXPECT_EQ(blocks[128].address, 0);
    user::IoResult result = Load512(image);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ExpectBlocks(blocks);
    Bytes memory = Memory();
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 512), Bytes(image.end() - 512, image.end()));
    EXPECT_EQ(Bytes(memory.begin() + 512, memory.end()), Bytes(image.begin() + 512, image.end() - 512));
}

TEST_P(FirmwareTest, Firmware512GoesOnAfterAFailedBlock) {
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.stallControlAfter = 1; });
    Bytes image = Image(3 * 512);
    Bytes before = Memory();
    user::IoResult result = Load512(image);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 0u);
    std::vector<usb::SubmittedUrb> sent = UrbsAt(pdo_);
    ASSERT_EQ(sent.size(), urbsSeen_ + 3);
    EXPECT_EQ(sent[urbsSeen_ + 1].usbdStatus, USBD_STATUS_STALL_PID);
    ExpectBlocks(WholeBlocks512(3));
    std::vector<Block> landed = WholeBlocks512(3);
    landed.erase(landed.begin() + 1);
    EXPECT_EQ(Memory(), Written(before, image, landed));
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_STALL_PID);
}

// The URB and the request of each block, failing in turn: no URB sends nothing, a block without a
// request is skipped and the others go; the code succeeds and nothing leaks.
TEST_P(FirmwareTest, Firmware512WithEachAllocationFailing) {
    Bytes image = Image(3 * 512);
    verifier::ArmFault(verifier::Fault::Pool, 0);
    EXPECT_EQ(Load512(image).status, STATUS_SUCCESS);
    EXPECT_EQ(verifier::FaultsSeen(verifier::Fault::Pool), 1);
    verifier::DisarmFaults();
    ExpectBlocks({});
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "request " << k << " fails");
        verifier::ArmFault(verifier::Fault::Request, static_cast<int>(k));
        EXPECT_EQ(Load512(image).status, STATUS_SUCCESS);
        EXPECT_EQ(verifier::FaultsSeen(verifier::Fault::Request), 1);
        verifier::DisarmFaults();
        std::vector<Block> blocks = WholeBlocks512(3);
        blocks.erase(blocks.begin() + k);
        ExpectBlocks(blocks);
    }
}

// ---- IOCTL_LUMORA_FIRMWARE_LOAD_64

TEST_P(FirmwareTest, Firmware64SendsBlocksFromTheLoadAddressWithTheRemainderLast) {
    struct Case {
        uint16_t address;
        uint32_t length;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {0x1000, 130, {{0x1000, 0, 64}, {0x1040, 64, 64}, {0x1080, 128, 2}}},
        {0xFFB0, 130, {{0xFFB0, 0, 64}, {0xFFF0, 64, 64}, {0x0030, 128, 2}}},
        {0x2000, 128, {{0x2000, 0, 64}, {0x2040, 64, 64}}},
        {0x3000, 1, {{0x3000, 0, 1}}},
        {0xFFFF, 64, {{0xFFFF, 0, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.length << " bytes at 0x" << c.address);
        Bytes image = Image(c.length);
        Bytes before = Memory();
        user::IoResult result = Load64(c.address, image);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        ExpectBlocks(c.blocks);
        EXPECT_EQ(Memory(), Written(before, image, c.blocks));
    }
}

TEST_P(FirmwareTest, Firmware64StopsAtTheFirstFailedBlock) {
    usb::WithCamera(pdo_, [](camera::Camera& camera) { camera.faults.stallControlAfter = 1; });
    Bytes image = Image(130);
    Bytes before = Memory();
    user::IoResult result = Load64(0x4000, image);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytesReturned, 0u);
    ExpectBlocks({{0x4000, 0, 64}, {0x4040, 64, 64}});
    EXPECT_EQ(Memory(), Written(before, image, {{0x4000, 0, 64}}));
    EXPECT_EQ(ExtensionOf(device_)->LastUsbdStatus, USBD_STATUS_STALL_PID);
}

TEST_P(FirmwareTest, Firmware64WithoutAddressOrImageSendsNothing) {
    struct Case {
        uint32_t inputLength;
        uint32_t imageLength;
    };
    for (const Case& c : {Case{4, 64}, Case{3, 64}, Case{1, 64}, Case{0, 64}, Case{2, 0}}) {
        SCOPED_TRACE(testing::Message() << "input " << c.inputLength << " image " << c.imageLength);
        user::IoResult result = Load64(0x1000, Image(c.imageLength), c.inputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.bytesReturned, 0u);
        ExpectBlocks({});
    }
}

// No URB sends nothing; a block without a request ends the download there.
TEST_P(FirmwareTest, Firmware64WithEachAllocationFailing) {
    Bytes image = Image(130);
    const std::vector<Block> blocks = {{0x1000, 0, 64}, {0x1040, 64, 64}, {0x1080, 128, 2}};
    verifier::ArmFault(verifier::Fault::Pool, 0);
    EXPECT_EQ(Load64(0x1000, image).status, STATUS_SUCCESS);
    EXPECT_EQ(verifier::FaultsSeen(verifier::Fault::Pool), 1);
    verifier::DisarmFaults();
    ExpectBlocks({});
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "request " << k << " fails");
        verifier::ArmFault(verifier::Fault::Request, static_cast<int>(k));
        EXPECT_EQ(Load64(0x1000, image).status, STATUS_SUCCESS);
        EXPECT_EQ(verifier::FaultsSeen(verifier::Fault::Request), 1);
        verifier::DisarmFaults();
        ExpectBlocks(std::vector<Block>(blocks.begin(), blocks.begin() + k));
    }
}

// An image whose MDL already has a system mapping is read through it, not mapped a second time.
TEST_P(FirmwareTest, Firmware64UsesTheMappingTheBufferAlreadyHas) {
    Bytes image = Image(100);
    FirmwareLoadParams params = {0x5000};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LUMORA_FIRMWARE_LOAD_64, device_, &params, sizeof(params),
                                             image.data(), static_cast<ULONG>(image.size()), FALSE, &event,
                                             &ioStatus);
    ASSERT_NE(irp, nullptr);
    ASSERT_NE(irp->MdlAddress, nullptr);
    ASSERT_NE(MmMapLockedPages(irp->MdlAddress, KernelMode), nullptr);
    NTSTATUS status = IofCallDriver(device_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    ExpectBlocks({{0x5000, 0, 64}, {0x5040, 64, 36}});
    Bytes memory = Memory();
    EXPECT_EQ(Bytes(memory.begin() + 0x5000, memory.begin() + 0x5000 + 100), image);
}

INSTANTIATE_FOR_BOTH_COMPLETIONS(FirmwareTest);

}  // namespace
