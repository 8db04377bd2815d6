// The application's view: opening by link, control requests by transfer method, closing, error mapping.
#include <cstring>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/threads.h"
#include "platform/user/user.h"
#include "tests/kernel/test_driver.h"
#include "tests/support/kernel_test.h"

namespace {

// What the device saw of the last control request.
struct Seen {
    // Every major function the device received, in order. SetUp clears it, so each test begins
    // with the create.
    std::vector<UCHAR> majors;
    ULONG inputLength, outputLength;
    // False when the request arrived with no system buffer at all.
    bool hasSystemBuffer;
    // A copy of the first InputBufferLength bytes of the system buffer, taken before the driver
    // overwrites it.
    std::vector<UCHAR> systemInput;
    // The caller's virtual address as recorded in the MDL, or null when the request had no MDL.
    PVOID mdlAddress;
    ULONG mdlBytes;
    PUCHAR system;    // where the kernel reached the direct-I/O buffer
    PUCHAR bus;       // where the bus would reach it
    UCHAR firstByte;  // as the kernel read it there
    KIRQL irql;
    KPROCESSOR_MODE mode;
    PFILE_OBJECT file;
} seen;

ULONG_PTR reply;          // Information to complete with
// When true, Dispatch marks the IRP pending and lets the bus thread complete it, instead of
// completing inline.
bool pendFromBus;
enum class Misuse { None, UserAddress, PastTheEnd } misuse;  // what the driver does wrong with a direct buffer
// Points at the fixture's bus_ (set in SetUp), so the free function Dispatch can post completions
// to it.
kernel::BusThread* bus;

// Records each request into `seen`. Requests other than device control succeed at once. A control
// request fills `reply` bytes with 'r' in a buffered system buffer and with 'd' through the MDL's
// system view. Tests can then see exactly how many bytes reached the caller.
NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen.majors.push_back(stack->MajorFunction);
    seen.irql = KeGetCurrentIrql();
    seen.mode = irp->RequestorMode;
    seen.file = stack->FileObject;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return test::Complete(irp, STATUS_SUCCESS);
    seen.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    seen.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    seen.hasSystemBuffer = system != nullptr;
    // With no system buffer the range is empty, so nothing is read through the null pointer.
    seen.systemInput.assign(system, system + (system ? seen.inputLength : 0));
    seen.mdlAddress = irp->MdlAddress ? MmGetMdlVirtualAddress(irp->MdlAddress) : nullptr;
    seen.mdlBytes = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    ULONG method = METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode);
    // The one system buffer carries the input in and the output back. Tests keep `reply` within
    // the larger of the two lengths.
    if (method == METHOD_BUFFERED && system) std::memset(system, 'r', reply);
    if (irp->MdlAddress) {
        seen.bus = kernel::BusAddressOf(irp->MdlAddress);
        seen.system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // Read before the memset, so it shows the caller's byte as it arrived in the system view.
        seen.firstByte = seen.system[0];
        std::memset(seen.system, 'd', reply);
        // Writes through the caller's address instead of the system view; the misuse test expects
        // a sanitizer report.
        if (misuse == Misuse::UserAddress) *static_cast<volatile UCHAR*>(seen.mdlAddress) = 'u';
        // Writes one byte past the end of the locked range.
        if (misuse == Misuse::PastTheEnd) static_cast<volatile UCHAR*>(seen.system)[seen.mdlBytes] = 'p';
    }
    if (!pendFromBus) return test::Complete(irp, STATUS_SUCCESS, reply);
    IoMarkIrpPending(irp);
    // The count is copied by value, so a later change to `reply` cannot alter what the bus thread
    // completes with.
    ULONG_PTR information = reply;
    bus->Post([irp, information] { test::Complete(irp, STATUS_SUCCESS, information); });
    return STATUS_PENDING;
}

NTSTATUS Refuse(PDEVICE_OBJECT, PIRP irp) { return test::Complete(irp, STATUS_DELETE_PENDING); }

// Only the transfer method varies between codes, so it alone decides how the I/O manager passes
// buffers.
constexpr ULONG Code(ULONG method) { return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, method, FILE_ANY_ACCESS); }

class UserTest : public KernelTest {
protected:
    // The globals outlive each test and are reset here. The device gets a link named Gadget and is
    // opened through it, so every test starts with one handle and one create seen.
    void SetUp() override {
        KernelTest::SetUp();
        seen = {};
        reply = 0;
        pendFromBus = false;
        misuse = Misuse::None;
        bus = &bus_;
        device_ = test::CreateDevice(test::LoadDriver(Dispatch), u"\\Device\\Gadget0", u"Gadget");
        auto opened = user::CreateFile("\\\\.\\Gadget");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        handle_ = opened.handle;
    }
    // A test that closed its own handle sets handle_ to null. Draining the bus lets pending
    // completions finish before the kernel is torn down.
    void TearDown() override {
        if (handle_) user::CloseHandle(handle_);
        bus_.Drain();
        KernelTest::TearDown();
    }
    kernel::BusThread bus_;
    PDEVICE_OBJECT device_ = nullptr;
    user::Handle handle_ = nullptr;
};

// The open arrives in user mode with a file object bound to device_. Closing then sends cleanup
// followed by close.
TEST_F(UserTest, OpenSendsCreateToTheTopOfTheStackAndCloseSendsCleanupThenClose) {
    EXPECT_EQ(seen.majors, std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(seen.mode, UserMode);
    ASSERT_NE(seen.file, nullptr);
    EXPECT_EQ(seen.file->DeviceObject, device_);
    EXPECT_EQ(user::CloseHandle(handle_), STATUS_SUCCESS);
    handle_ = nullptr;
    EXPECT_EQ(seen.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// A link that does not exist gives OBJECT_NAME_NOT_FOUND, Win32 error 2. A device whose create
// fails passes that status back with no handle, and STATUS_DELETE_PENDING maps to 303.
TEST_F(UserTest, OpenFailsForUnknownNamesAndRefusedCreates) {
    auto missing = user::CreateFile("\\\\.\\Nothing");
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_EQ(missing.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing.win32Error, 2u);
    test::CreateDevice(test::LoadDriver(Refuse), u"\\Device\\Closed0", u"Closed");
    auto refused = user::CreateFile("\\\\.\\Closed");
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_EQ(refused.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(refused.win32Error, 303u);
}

TEST_F(UserTest, BufferedRequestGetsOneSystemBufferAndInformationBytesBack) {
    // Fields are input length, output length, reply, and whether a system buffer is expected. For
    // {3, 8, 5}, the first 5 output bytes come back as 'r' and the last 3 stay '.'. {4, 0, 0}
    // still gets a buffer for its input, while {0, 0, 0} gets none.
    struct Case {
        ULONG in, out, information;
        bool systemBuffer;
    } cases[] = {{3, 8, 5, true}, {8, 3, 3, true}, {0, 4, 4, true}, {4, 0, 0, true}, {0, 0, 0, false}};
    for (const Case& c : cases) {
        std::vector<UCHAR> input(c.in, 'i'), output(c.out, '.');
        reply = c.information;
        user::IoResult r = user::DeviceIoControl(handle_, Code(METHOD_BUFFERED), input.data(), c.in, output.data(), c.out);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytesReturned, c.information);
        EXPECT_EQ(seen.hasSystemBuffer, c.systemBuffer);
        EXPECT_EQ(seen.systemInput, input);
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        for (ULONG i = 0; i < c.out; ++i) EXPECT_EQ(output[i], i < c.information ? 'r' : '.');
    }
}

// Both direct methods pass input in the system buffer and output as an MDL over the caller's 10
// bytes. With reply 6, bytes 0–5 become 'd' and byte 6 stays '.'. A call with no buffers then has
// neither.
TEST_F(UserTest, DirectRequestsGetInputInTheSystemBufferAndOutputInALockedMdl) {
    for (ULONG method : {METHOD_IN_DIRECT, METHOD_OUT_DIRECT}) {
        UCHAR input[2] = {1, 2};
        std::vector<UCHAR> output(10, '.');
        reply = 6;
        user::IoResult r = user::DeviceIoControl(handle_, Code(method), input, 2, output.data(), 10);
        EXPECT_EQ(r.bytesReturned, 6u);
        EXPECT_EQ(seen.systemInput, (std::vector<UCHAR>{1, 2}));
        EXPECT_EQ(seen.mdlAddress, output.data());
        EXPECT_EQ(seen.mdlBytes, 10u);
        EXPECT_EQ(output[5], 'd');
        EXPECT_EQ(output[6], '.');
        reply = 0;
        user::DeviceIoControl(handle_, Code(method), nullptr, 0, nullptr, 0);
        EXPECT_FALSE(seen.hasSystemBuffer);
        EXPECT_EQ(seen.mdlAddress, nullptr);
    }
}

// The kernel reaches a direct-I/O buffer through its system view: another address, the same bytes. Memory from
// the platform's allocator keeps one view for its life; other memory is copied there and back.
TEST_F(UserTest, DirectBufferReachesTheKernelAtAnotherAddressWithTheSameBytes) {
    // The buffer spans 3 pages plus 5 bytes. Each round writes a different first byte, to show the
    // current bytes reach the system view, and resets the last byte to see the kernel's write come
    // back.
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "allocator memory" : "caller's own memory");
        constexpr ULONG kLength = 3 * PAGE_SIZE + 5;
        std::vector<UCHAR> own(kLength, '.');
        auto* buffer = shared ? static_cast<UCHAR*>(user::AllocateBuffer(kLength)) : own.data();
        ASSERT_NE(buffer, nullptr);
        PUCHAR systemBefore = nullptr;
        for (int round = 0; round < 2; ++round) {
            buffer[0] = static_cast<UCHAR>('a' + round);
            buffer[kLength - 1] = '.';
            reply = kLength;
            user::IoResult r = user::DeviceIoControl(handle_, Code(METHOD_OUT_DIRECT), nullptr, 0, buffer, kLength);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(seen.mdlAddress, buffer);
            EXPECT_NE(seen.system, buffer);
            EXPECT_EQ(seen.bus, seen.system);
            EXPECT_EQ(seen.firstByte, 'a' + round);  // the caller's bytes, seen at the system address
            EXPECT_EQ(buffer[kLength - 1], 'd');     // the kernel's bytes, seen at the caller's
            // Only allocator memory must keep the same system address across requests.
            if (shared && round == 1) {
                EXPECT_EQ(seen.system, systemBefore);  // no new view per request
            }
            systemBefore = seen.system;
        }
        // Only allocator memory is freed here; the caller's own memory belongs to the vector.
        if (shared) user::FreeBuffer(buffer);
    }
}

// Kernel code that uses the caller's address of a direct-I/O buffer, or runs past its end, is stopped by the
// address sanitizer.
TEST_F(UserTest, DirectBufferMisusedByTheKernelIsReported) {
#ifndef LUMORA_ASAN
    GTEST_SKIP() << "needs the address sanitizer";
#else
    // Threadsafe style re-executes the test binary for each death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `report` is text the sanitizer output must contain. Only running past the end of the
    // caller's own memory is expected to show as a heap overflow; the other three cases are
    // expected to show as use-after-poison.
    struct Case {
        const char* what;
        Misuse misuse;
        bool shared;
        const char* report;
    } cases[] = {
        {"user address, allocator memory", Misuse::UserAddress, true, "use-after-poison"},
        {"user address, own memory", Misuse::UserAddress, false, "use-after-poison"},
        {"past the end, allocator memory", Misuse::PastTheEnd, true, "use-after-poison"},
        {"past the end, own memory", Misuse::PastTheEnd, false, "heap-buffer-overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> own(100);
        auto* buffer = c.shared ? static_cast<UCHAR*>(user::AllocateBuffer(100)) : own.data();
        misuse = c.misuse;
        // The request runs only in the child process. The parent resets `misuse` so the next case
        // starts clean.
        EXPECT_DEATH(user::DeviceIoControl(handle_, Code(METHOD_OUT_DIRECT), nullptr, 0, buffer, 100), c.report);
        misuse = Misuse::None;
        if (c.shared) user::FreeBuffer(buffer);
    }
#endif
}

// The device is created exclusive. A second open is denied with Win32 error 5 and adds no count,
// and after the close a new open succeeds again.
TEST_F(UserTest, ExclusiveDeviceTakesOneHandleAtATime) {
    PDRIVER_OBJECT driver = test::LoadDriver(Dispatch);
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\Only0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\Only");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, TRUE, &device), STATUS_SUCCESS);
    IoCreateSymbolicLink(&link, &name);
    // Clearing DO_DEVICE_INITIALIZING marks the device ready, so the opens below can succeed.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    auto first = user::CreateFile("\\\\.\\Only");
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    auto second = user::CreateFile("\\\\.\\Only");
    EXPECT_EQ(second.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(second.win32Error, 5u);
    EXPECT_EQ(second.handle, nullptr);
    EXPECT_EQ(device->ReferenceCount, 1);
    EXPECT_EQ(user::CloseHandle(first.handle), STATUS_SUCCESS);
    auto again = user::CreateFile("\\\\.\\Only");
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(user::CloseHandle(again.handle), STATUS_SUCCESS);
}

// Dispatch returns STATUS_PENDING and the bus thread completes later. 'r' in the output shows that
// DeviceIoControl waited and that the buffered copy back came after completion.
TEST_F(UserTest, PendingRequestIsWaitedFor) {
    pendFromBus = true;
    reply = 2;
    char output[2] = {};
    user::IoResult r = user::DeviceIoControl(handle_, Code(METHOD_BUFFERED), nullptr, 0, output, 2);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytesReturned, 2u);
    EXPECT_EQ(output[1], 'r');
}

// A null handle gives STATUS_INVALID_HANDLE (error 6). An input length of 4 with no buffer gives
// error 998. Neither request reaches the driver, so the count of majors is unchanged.
TEST_F(UserTest, BadHandleOrBufferIsRefusedBeforeTheDriver) {
    size_t before = seen.majors.size();
    user::IoResult bad = user::DeviceIoControl(nullptr, Code(METHOD_BUFFERED), nullptr, 0, nullptr, 0);
    EXPECT_EQ(bad.status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(bad.win32Error, 6u);
    user::IoResult noBuffer = user::DeviceIoControl(handle_, Code(METHOD_BUFFERED), nullptr, 4, nullptr, 0);
    EXPECT_EQ(noBuffer.win32Error, 998u);
    EXPECT_EQ(seen.majors.size(), before);
}

// ReferenceCount tracks open handles, starting at 1 from SetUp's open.
TEST_F(UserTest, OpenHandlesAreCountedOnTheDevice) {
    EXPECT_EQ(device_->ReferenceCount, 1);
    auto second = user::CreateFile("\\\\.\\Gadget");
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(device_->ReferenceCount, 2);
    EXPECT_EQ(user::CloseHandle(second.handle), STATUS_SUCCESS);
    EXPECT_EQ(device_->ReferenceCount, 1);
    PDEVICE_OBJECT closed = test::CreateDevice(test::LoadDriver(Refuse), u"\\Device\\Closed0", u"Closed");
    EXPECT_EQ(user::CreateFile("\\\\.\\Closed").status, STATUS_DELETE_PENDING);
    EXPECT_EQ(closed->ReferenceCount, 0);  // a refused open leaves no count behind
}

// Deleting the device with a handle still open detaches it from the driver and drops its link.
// Requests on the old handle fail with STATUS_DELETE_PENDING without calling the driver. The last
// close frees the device.
TEST_F(UserTest, DeviceDeletedUnderAnOpenHandleLivesUntilTheLastCloseAndHearsNothingMore) {
    PDRIVER_OBJECT driver = device_->DriverObject;
    IoDeleteDevice(device_);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(user::CreateFile("\\\\.\\Gadget").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(kernel::IsDeviceDeleted(device_));
    size_t before = seen.majors.size();
    user::IoResult r = user::DeviceIoControl(handle_, Code(METHOD_BUFFERED), nullptr, 0, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(r.win32Error, 303u);
    EXPECT_EQ(user::CloseHandle(handle_), STATUS_SUCCESS);
    handle_ = nullptr;
    EXPECT_EQ(seen.majors.size(), before);  // neither the request nor cleanup and close reached the driver
    EXPECT_FALSE(kernel::IsDeviceDeleted(device_));  // freed (ASan would see a later touch)
}

// Each row pairs an NTSTATUS with the Win32 error it must map to. The last row's status matches no
// named code in the table and expects 317.
TEST(Win32ErrorFromStatus, MapsAsTheSystemDoes) {
    struct Case {
        NTSTATUS status;
        uint32_t error;
    } cases[] = {
        {STATUS_SUCCESS, 0},          {STATUS_INVALID_PARAMETER, 87},     {STATUS_UNSUCCESSFUL, 31},
        {STATUS_DELETE_PENDING, 303}, {STATUS_TIMEOUT, 1460},             {STATUS_CANCELLED, 995},
        {STATUS_NO_MEMORY, 8},        {STATUS_INSUFFICIENT_RESOURCES, 1450}, {STATUS_DEVICE_BUSY, 170},
        {STATUS_NOT_SUPPORTED, 50},   {STATUS_OBJECT_NAME_NOT_FOUND, 2},  {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_INVALID_DEVICE_REQUEST, 1}, {STATUS_DEVICE_NOT_CONNECTED, 1167}, {STATUS_IO_TIMEOUT, 121},
        {STATUS_BUFFER_OVERFLOW, 234}, {STATUS_DEVICE_DOES_NOT_EXIST, 55}, {static_cast<NTSTATUS>(0xC0FFEE00), 317},
    };
    // The status is printed in hex on failure.
    for (const Case& c : cases) EXPECT_EQ(user::Win32ErrorFromStatus(c.status), c.error) << std::hex << c.status;
}

}  // namespace
