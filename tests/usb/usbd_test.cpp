// The USBD library routines: version report, interface lookup in a descriptor set (also a hostile one),
// and the select-configuration request they build.
#include <iterator>
#include <vector>

#include "platform/usb/bus.h"
#include "platform/usb/usbdi.h"
#include "platform/verifier/verifier.h"
#include "tests/support/kernel_test.h"

namespace {

// A configuration set assembled descriptor by descriptor; wTotalLength follows unless overridden.
struct Set {
    // A configuration descriptor header: bLength 9, the type, wTotalLength in bytes 2 and 3 (zero
    // until TotalLength writes it), two interfaces, configuration value 1, no string index,
    // bmAttributes 0x80 and MaxPower 50.
    static constexpr UCHAR kHeader[] = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 2, 1, 0, 0x80, 50};
    std::vector<UCHAR> bytes = std::vector<UCHAR>(std::begin(kHeader), std::end(kHeader));

    // Appends a 9-byte interface descriptor: number, alternate setting, endpoint count and class
    // (0xFF unless given), then zero subclass, protocol and string index.
    Set& Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls = 0xFF) {
        return Add({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, 0, 0, 0});
    }
    // Appends a 7-byte endpoint descriptor with bmAttributes 2 and wMaxPacketSize bytes 0, 2,
    // which read little-endian as 0x200.
    Set& Endpoint(UCHAR address) { return Add({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, 2, 0, 2, 0}); }
    // Every append, well-formed or not, resets wTotalLength to the whole buffer. A set that must
    // misstate its length therefore calls TotalLength after its last Add.
    Set& Add(std::vector<UCHAR> descriptor) {
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
        return TotalLength(static_cast<USHORT>(bytes.size()));
    }
    // Writes the length little-endian: 55 becomes byte 2 = 55 and byte 3 = 0; 300 becomes 44 and
    // 1.
    Set& TotalLength(USHORT length) {
        bytes[2] = static_cast<UCHAR>(length);
        bytes[3] = static_cast<UCHAR>(length >> 8);
        return *this;
    }
    // Both pointers aim into the vector, so a later Add may reallocate it and leave them dangling.
    // Take them only once the set is complete.
    PUSB_CONFIGURATION_DESCRIPTOR Config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()); }
    PVOID At(size_t offset) { return bytes.data() + offset; }
};

using UsbdTest = KernelTest;

// Offset of the interface descriptor found, -1 for none.
long Find(Set& set, size_t start, LONG number, LONG alternate, LONG cls = -1) {
    // Subclass and protocol are passed as -1, so only number, alternate and class narrow the
    // search. The start is a pointer into the same buffer, and the result is turned back into an
    // offset.
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptorEx(set.Config(), set.At(start), number, alternate, cls, -1, -1);
    return found ? reinterpret_cast<UCHAR*>(found) - set.bytes.data() : -1;
}

TEST_F(UsbdTest, ParseFindsTheFirstInterfaceMatchingEveryGivenField) {
    // 0: config; 9: if 0/0 with 2 endpoints at 18, 25; 32: class-specific; 37: if 0/1; 46: if 1/0 class 0x0E
    Set set;
    // Offsets follow from the sizes: 9 + 9 = 18, then two 7-byte endpoints end at 32 and the
    // 5-byte class-specific descriptor at 37. The two interfaces sit at 37 and 46 and end at 55,
    // the wTotalLength.
    set.Interface(0, 0, 2).Endpoint(0x81).Endpoint(0x02).Add({5, 0x24, 1, 2, 3}).Interface(0, 1, 0).Interface(1, 0, 0, 0x0E);
    // An interface at the start itself counts, and a later start searches from there on. Start 18
    // skips the endpoints and the class-specific descriptor to land on 37, and start 46 returns
    // 46.
    struct Case {
        size_t start;
        LONG number, alternate, cls;
        long expected;
    } cases[] = {
        {0, -1, -1, -1, 9},   {0, 0, 1, -1, 37},  {0, 1, -1, -1, 46}, {0, -1, -1, 0x0E, 46},
        {0, 2, -1, -1, -1},   {0, 0, 2, -1, -1},  {18, -1, -1, -1, 37}, {32, 0, -1, -1, 37},
        {46, -1, -1, -1, 46}, {55, -1, -1, -1, -1},  // the end of the set is outside it
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(set, c.start, c.number, c.alternate, c.cls), c.expected)
            << "start " << c.start << " number " << c.number << " alternate " << c.alternate;
}

TEST_F(UsbdTest, ParseStopsAtBrokenDescriptorsWithoutReadingPastTheSet) {
    // Each set is copied into a buffer of exactly its wTotalLength, so any read beyond is an overrun.
    struct Case {
        const char* what;
        Set set;
    } cases[] = {
        {"zero length before the interface", Set().Add({0, 0x24}).Interface(0, 0, 0)},
        {"descriptor running past the end", Set().Add({200, 0x24, 0, 0})},
        {"interface cut by wTotalLength", Set().Interface(0, 0, 0).TotalLength(15)},
        {"interface too short to be one", Set().Add({4, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0})},
        {"odd byte at the end", Set().Add({1})},
        {"wTotalLength shorter than the header", Set().Interface(0, 0, 0).TotalLength(4)},
    };
    // TotalLength(15) keeps the header and 6 of the interface's 9 bytes. TotalLength(4) is shorter
    // than the 9-byte header itself. The odd byte is a lone descriptor whose bLength of 1 leaves
    // no room for its type.
    for (Case& c : cases) {
        size_t total = c.set.Config()->wTotalLength;
        // Copying exactly wTotalLength bytes makes the allocation end where the set ends, so any
        // read past wTotalLength leaves the buffer. The cast is only for iterator arithmetic.
        std::vector<UCHAR> exact(c.set.bytes.begin(), c.set.bytes.begin() + static_cast<long>(total));
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(exact.data());
        // The start is the configuration descriptor itself and every field is a wildcard, so a
        // null result means the parser stopped rather than filtered an interface out.
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1), nullptr) << c.what;
    }
    Set set;
    set.Interface(0, 0, 0);
    // The same call on an intact set finds the interface at 9, so the nulls above come from the
    // broken bytes. A start one byte before the buffer lies outside the set and yields none.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(set.Config(), set.At(0), -1, -1, -1, -1, -1), set.At(9));
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(set.Config(), set.bytes.data() - 1, -1, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdTest, CreateRequestSizesTheUrbByEndpointsAndPointsTheListIntoIt) {
    // The URB type embeds one interface information, so subtracting it leaves the part before the
    // first interface. The assert pins that part at 40 bytes.
    constexpr size_t fixed = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    static_assert(fixed == 40, "header, descriptor and handle on x64");
    for (UCHAR endpoints : {0, 2, 4}) {
        Set set;
        set.Interface(3, 1, endpoints);
        // The endpoint descriptors follow their interface, so bNumEndpoints matches what the
        // request is sized for.
        for (UCHAR e = 0; e < endpoints; ++e) set.Endpoint(static_cast<UCHAR>(0x81 + e));
        // The list ends at the first entry with a null descriptor, and the call fills in each
        // entry's Interface pointer.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{static_cast<PUSB_INTERFACE_DESCRIPTOR>(set.At(9)), nullptr},
                                             {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(set.Config(), list);
        ASSERT_NE(urb, nullptr);
        // 40 fixed bytes, 24 for the interface fields and 24 per pipe: 0, 2 and 4 endpoints give
        // 64, 112 and 160.
        const size_t size = fixed + 24 + 24 * endpoints;
        EXPECT_EQ(size_t{urb->UrbHeader.Length}, size);
        // The URB is the only outstanding pool block, and its recorded size must equal the length
        // written into its header.
        EXPECT_EQ(verifier::Outstanding(verifier::Kind::Pool).at(0).size, size);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(urb->UrbHeader.Status, 0);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, set.Config());
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
        PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
        // The first entry now points at the interface information inside the URB, and the
        // terminator stays null.
        EXPECT_EQ(list[0].Interface, info);
        EXPECT_EQ(list[1].Interface, nullptr);
        EXPECT_EQ(info->Length, 24 + 24 * endpoints);
        EXPECT_EQ(info->InterfaceNumber, 3);
        EXPECT_EQ(info->AlternateSetting, 1);
        EXPECT_EQ(info->NumberOfPipes, ULONG{endpoints});
        EXPECT_EQ(info->InterfaceHandle, nullptr);
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (UCHAR i = 0; i < endpoints; ++i) {
            EXPECT_EQ(pipes[i].MaximumTransferSize, ULONG{PAGE_SIZE});  // the kits' USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE
            EXPECT_EQ(pipes[i].PipeFlags, 0u);
            EXPECT_EQ(pipes[i].PipeHandle, nullptr);
        }
        // The caller owns the URB and releases it with the pool routine.
        ExFreePool(urb);
    }
}

TEST_F(UsbdTest, CreateRequestLaysSeveralInterfacesBackToBack) {
    Set set;
    // Interface 0 sits at 9 with one endpoint at 18..24. Interface 1 sits at 25 and claims three
    // endpoints, which are not appended.
    set.Interface(0, 0, 1).Endpoint(0x81).Interface(1, 0, 3);
    USBD_INTERFACE_LIST_ENTRY list[3] = {{static_cast<PUSB_INTERFACE_DESCRIPTOR>(set.At(9)), nullptr},
                                         {static_cast<PUSB_INTERFACE_DESCRIPTOR>(set.At(25)), nullptr},
                                         {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(set.Config(), list);
    ASSERT_NE(urb, nullptr);
    // 40 fixed bytes, then 24 + 24 = 48 for interface 0 and 24 + 3 * 24 = 96 for interface 1. Each
    // entry follows the previous one, at 40 and at 40 + 48 = 88.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 48 + 96);
    auto* base = reinterpret_cast<UCHAR*>(urb);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(list[0].Interface) - base, 40);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface) - base, 88);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 3u);
    EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, ULONG{PAGE_SIZE});
    ExFreePool(urb);
}

TEST_F(UsbdTest, CreateRequestReturnsNoneWhenPoolIsShort) {
    Set set;
    set.Interface(0, 0, 0);
    USBD_INTERFACE_LIST_ENTRY list[2] = {{static_cast<PUSB_INTERFACE_DESCRIPTOR>(set.At(9)), nullptr},
                                         {nullptr, nullptr}};
    // The verifier is armed to fail a pool allocation; FaultsSeen below confirms it fired once.
    verifier::ArmFault(verifier::Fault::Pool, 0);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(set.Config(), list), nullptr);
    EXPECT_EQ(verifier::FaultsSeen(verifier::Fault::Pool), 1);
    // On failure the list is left as given, with no pointer into memory that was never allocated.
    EXPECT_EQ(list[0].Interface, nullptr);
}

TEST_F(UsbdTest, VersionIsReportedAsSet) {
    USBD_VERSION_INFORMATION version{};
    USBD_GetUSBDIVersion(&version);
    // Before any change the reported values are 0x600 and 0x200; SetUsbdiVersion alters only what
    // later calls report.
    EXPECT_EQ(version.USBDI_Version, 0x600u);
    EXPECT_EQ(version.Supported_USB_Version, 0x200u);
    usb::SetUsbdiVersion(0x100);
    USBD_GetUSBDIVersion(&version);
    EXPECT_EQ(version.USBDI_Version, 0x100u);
    // A null output is accepted; the test only requires that the call returns.
    USBD_GetUSBDIVersion(nullptr);
}

}  // namespace
