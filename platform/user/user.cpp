// The application's side of the I/O manager: opening a device by its link, control requests, closing.
// Each open handle counts on its device; the last close tells the plug-and-play manager.
#include "platform/user/user.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/internal.h"
#include "platform/pnp/pnp.h"

namespace user {

struct FileObjectRecord {
    FILE_OBJECT file;
};

namespace {

std::mutex lock;  // guards handles and buffers
std::set<Handle> handles;

// AllocateBuffer's memory, by the caller's address.
struct SharedBuffer {
    size_t size;
    size_t span;  // whole pages mapped in each view, the guard page not counted
    void* system;
};
std::map<uintptr_t, SharedBuffer> buffers;

// One view of fd's span bytes, followed by an inaccessible guard page.
void* MapView(int fd, size_t span) {
    void* base = mmap(nullptr, span + PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (mmap(base, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(base, span + PAGE_SIZE);
        return nullptr;
    }
    return base;
}

// The buffer from AllocateBuffer that holds [address, address + length), if any.
bool SharedBufferOf(const void* address, size_t length) {
    auto start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard guard(lock);
    auto it = buffers.upper_bound(start);
    if (it == buffers.begin()) return false;
    --it;
    return start - it->first <= it->second.size && length <= it->second.size - (start - it->first);
}

bool Valid(Handle handle) {
    std::lock_guard guard(lock);
    return handles.count(handle) == 1;
}

// Sends one I/O-manager request for the file, as the application's thread, and waits for it. With hideOutput
// the output range is off limits to the address sanitizer from the moment the request is built.
IO_STATUS_BLOCK Send(Handle handle, UCHAR major, const kernel::IoControlBuffers* control, bool hideOutput = false) {
    kernel::SetCurrentIrql(PASSIVE_LEVEL);
    PDEVICE_OBJECT top = kernel::TopOfStack(handle->file.DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = kernel::AllocateIoManagerIrp(top, major, &event, &iosb, control, UserMode, &handle->file);
    if (!irp) {
        iosb.Status = STATUS_INSUFFICIENT_RESOURCES;
        return iosb;
    }
    if (hideOutput) kernel::Poison(control->output, control->outputLength);
    return kernel::SendAndWait(top, irp, &event, &iosb);
}

// Called holding nothing, after the handle's last request is finished.
void ReleaseDevice(PDEVICE_OBJECT device) {
    if (kernel::ReleaseDeviceHandle(device)) pnp::LastHandleClosed(device);
}

}  // namespace

OpenResult CreateFile(std::string_view path) {
    const std::string_view prefix = "\\\\.\\";
    if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size())
        return {nullptr, STATUS_OBJECT_NAME_INVALID, Win32ErrorFromStatus(STATUS_OBJECT_NAME_INVALID)};
    std::u16string name = u"\\??\\";
    for (char c : path.substr(prefix.size())) name += static_cast<char16_t>(static_cast<unsigned char>(c));
    // Counted from before IRP_MJ_CREATE, so the device cannot be freed under the request.
    PDEVICE_OBJECT device;
    NTSTATUS found = kernel::ReferenceDeviceForOpen(name.c_str(), &device);
    if (!NT_SUCCESS(found)) return {nullptr, found, Win32ErrorFromStatus(found)};

    auto* record = new FileObjectRecord{};
    record->file.Type = IO_TYPE_FILE;
    record->file.Size = sizeof(FILE_OBJECT);
    record->file.DeviceObject = device;
    KeInitializeEvent(&record->file.Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&record->file.Event, NotificationEvent, FALSE);
    InitializeListHead(&record->file.IrpList);
    NTSTATUS status = Send(record, IRP_MJ_CREATE, nullptr).Status;
    if (!NT_SUCCESS(status)) {
        delete record;
        ReleaseDevice(device);
        return {nullptr, status, Win32ErrorFromStatus(status)};
    }
    std::lock_guard guard(lock);
    handles.insert(record);
    return {record, status, 0};
}

IoResult DeviceIoControl(Handle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                         uint32_t outputLength) {
    if (!Valid(handle)) return {STATUS_INVALID_HANDLE, Win32ErrorFromStatus(STATUS_INVALID_HANDLE), 0};
    // What probing the caller's buffers would find.
    if ((!input && inputLength) || (!output && outputLength))
        return {STATUS_ACCESS_VIOLATION, Win32ErrorFromStatus(STATUS_ACCESS_VIOLATION), 0};
    if (kernel::IsDeviceDeleted(handle->file.DeviceObject))
        return {STATUS_DELETE_PENDING, Win32ErrorFromStatus(STATUS_DELETE_PENDING), 0};
    kernel::IoControlBuffers control{code, const_cast<void*>(input), inputLength, output, outputLength};
    ULONG method = METHOD_FROM_CTL_CODE(code);
    bool direct = outputLength && (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT);
    IO_STATUS_BLOCK iosb;
    if (!direct) {
        iosb = Send(handle, IRP_MJ_DEVICE_CONTROL, &control);
    } else if (SharedBufferOf(output, outputLength)) {  // its system view lives as long as it does
        iosb = Send(handle, IRP_MJ_DEVICE_CONTROL, &control, true);
        kernel::Unpoison(output, outputLength);
    } else {
        // The device reads and writes the same pages the caller's buffer has: copied both ways.
        void* bounce = malloc(outputLength);  // exactly sized: the address sanitizer sees overruns
        if (!bounce) return {STATUS_INSUFFICIENT_RESOURCES, Win32ErrorFromStatus(STATUS_INSUFFICIENT_RESOURCES), 0};
        std::memcpy(bounce, output, outputLength);
        kernel::AddSystemView(output, outputLength, bounce);
        iosb = Send(handle, IRP_MJ_DEVICE_CONTROL, &control, true);
        kernel::Unpoison(output, outputLength);
        kernel::RemoveSystemView(output, bounce);
        std::memcpy(output, bounce, outputLength);
        free(bounce);
    }
    uint32_t error = NT_SUCCESS(iosb.Status) ? 0 : Win32ErrorFromStatus(iosb.Status);
    return {iosb.Status, error, static_cast<uint32_t>(iosb.Information)};
}

int32_t CloseHandle(Handle handle) {
    {
        std::lock_guard guard(lock);
        if (handles.erase(handle) == 0) return STATUS_INVALID_HANDLE;
    }
    PDEVICE_OBJECT device = handle->file.DeviceObject;
    NTSTATUS status = STATUS_SUCCESS;
    if (!kernel::IsDeviceDeleted(device)) {  // a deleted device's driver hears nothing more of it
        Send(handle, IRP_MJ_CLEANUP, nullptr);
        status = Send(handle, IRP_MJ_CLOSE, nullptr).Status;
    }
    delete handle;
    ReleaseDevice(device);
    return status;
}

void* AllocateBuffer(size_t size) {
    size_t span = (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    if (span == 0) span = PAGE_SIZE;
    int fd = memfd_create("lumora-buffer", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* user = nullptr;
    void* system = nullptr;
    if (ftruncate(fd, static_cast<off_t>(span)) == 0) {
        user = MapView(fd, span);
        system = user ? MapView(fd, span) : nullptr;
    }
    close(fd);  // the views keep the memory
    if (!system) {
        if (user) munmap(user, span + PAGE_SIZE);
        return nullptr;
    }
    kernel::Poison(static_cast<char*>(user) + size, span - size);
    kernel::Poison(static_cast<char*>(system) + size, span - size);
    kernel::AddSystemView(user, size, system);
    std::lock_guard guard(lock);
    buffers[reinterpret_cast<uintptr_t>(user)] = {size, span, system};
    return user;
}

void FreeBuffer(void* buffer) {
    SharedBuffer shared;
    {
        std::lock_guard guard(lock);
        auto it = buffers.find(reinterpret_cast<uintptr_t>(buffer));
        if (it == buffers.end()) return;
        shared = it->second;
        buffers.erase(it);
    }
    kernel::RemoveSystemView(buffer, shared.system);
    kernel::Unpoison(buffer, shared.span);
    kernel::Unpoison(shared.system, shared.span);
    munmap(buffer, shared.span + PAGE_SIZE);
    munmap(shared.system, shared.span + PAGE_SIZE);
}

uint32_t Win32ErrorFromStatus(int32_t status) {
    struct Entry {
        NTSTATUS status;
        uint32_t error;
    };
    static constexpr Entry table[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_TIMEOUT, 1460},                   // ERROR_TIMEOUT
        {STATUS_PENDING, 997},                    // ERROR_IO_PENDING
        {STATUS_BUFFER_OVERFLOW, 234},            // ERROR_MORE_DATA
        {STATUS_DEVICE_BUSY, 170},                // ERROR_BUSY
        {STATUS_NO_MORE_ENTRIES, 259},            // ERROR_NO_MORE_ITEMS
        {STATUS_UNSUCCESSFUL, 31},                // ERROR_GEN_FAILURE
        {STATUS_NOT_IMPLEMENTED, 1},              // ERROR_INVALID_FUNCTION
        {STATUS_ACCESS_VIOLATION, 998},           // ERROR_NOACCESS
        {STATUS_INVALID_HANDLE, 6},               // ERROR_INVALID_HANDLE
        {STATUS_INVALID_PARAMETER, 87},           // ERROR_INVALID_PARAMETER
        {STATUS_NO_SUCH_DEVICE, 2},               // ERROR_FILE_NOT_FOUND
        {STATUS_INVALID_DEVICE_REQUEST, 1},       // ERROR_INVALID_FUNCTION
        {STATUS_MORE_PROCESSING_REQUIRED, 234},   // ERROR_MORE_DATA
        {STATUS_NO_MEMORY, 8},                    // ERROR_NOT_ENOUGH_MEMORY
        {STATUS_ACCESS_DENIED, 5},                // ERROR_ACCESS_DENIED
        {STATUS_BUFFER_TOO_SMALL, 122},           // ERROR_INSUFFICIENT_BUFFER
        {STATUS_OBJECT_NAME_INVALID, 123},        // ERROR_INVALID_NAME
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},        // ERROR_FILE_NOT_FOUND
        {STATUS_OBJECT_NAME_COLLISION, 183},      // ERROR_ALREADY_EXISTS
        {STATUS_DATA_ERROR, 23},                  // ERROR_CRC
        {STATUS_DELETE_PENDING, 303},             // ERROR_DELETE_PENDING
        {STATUS_INTEGER_OVERFLOW, 534},           // ERROR_ARITHMETIC_OVERFLOW
        {STATUS_INSUFFICIENT_RESOURCES, 1450},    // ERROR_NO_SYSTEM_RESOURCES
        {STATUS_DEVICE_DATA_ERROR, 23},           // ERROR_CRC
        {STATUS_DEVICE_NOT_CONNECTED, 1167},      // ERROR_DEVICE_NOT_CONNECTED
        {STATUS_DEVICE_NOT_READY, 21},            // ERROR_NOT_READY
        {STATUS_IO_TIMEOUT, 121},                 // ERROR_SEM_TIMEOUT
        {STATUS_NOT_SUPPORTED, 50},               // ERROR_NOT_SUPPORTED
        {STATUS_DEVICE_DOES_NOT_EXIST, 55},       // ERROR_DEV_NOT_EXIST
        {STATUS_CANCELLED, 995},                  // ERROR_OPERATION_ABORTED
        {STATUS_INVALID_DEVICE_STATE, 22},        // ERROR_BAD_COMMAND
        {STATUS_IO_DEVICE_ERROR, 1117},           // ERROR_IO_DEVICE
        {STATUS_INVALID_BUFFER_SIZE, 1784},       // ERROR_INVALID_USER_BUFFER
        {STATUS_DEVICE_REMOVED, 1617},            // ERROR_DEVICE_REMOVED
    };
    for (const Entry& e : table)
        if (e.status == status) return e.error;
    return 317;  // ERROR_MR_MID_NOT_FOUND: what the real mapping gives a code it does not know
}

}  // namespace user
