// The device is opened for overlapped I/O and each request waited for on the transport's own event.
// Requests go through NtDeviceIoControlFile rather than DeviceIoControl: when the driver fails a request
// without pending it, the system writes neither the status block nor the OVERLAPPED, and DeviceIoControl
// turns the NTSTATUS it then returns into a Win32 error that cannot be turned back.
#include "client/windows_transport.h"

#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <string>

#include "client/names.h"

namespace lumora {
namespace {

constexpr int32_t kStatusPending = 0x103;
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034u);

int32_t StatusFromWin32(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND) {
        return kStatusObjectNameNotFound;
    }
    return static_cast<int32_t>(0xC0070000u | (error & 0xFFFF));
}

Result Win32Failure(DWORD error) { return Result{StatusFromWin32(error), error, 0}; }

}  // namespace

Result WindowsTransport::Open(std::string_view path) {
    Close();
    const std::wstring name(path.begin(), path.end());
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Win32Failure(GetLastError());
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return Win32Failure(error);
    }
    file_ = file;
    event_ = event;
    return Result{kStatusSuccess, 0, 0};
}

Result WindowsTransport::Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                               uint32_t outputLength) {
    if (file_ == nullptr) {
        return Result{kStatusInvalidHandle, ERROR_INVALID_HANDLE, 0};
    }
    IO_STATUS_BLOCK block{};
    NTSTATUS status = NtDeviceIoControlFile(file_, event_, nullptr, nullptr, &block, code,
                                            const_cast<void*>(input), inputLength, output, outputLength);
    if (status == kStatusPending) {
        // The request owns the buffers and the status block until it completes: going on without it
        // would let it write into memory given back.
        if (WaitForSingleObject(event_, INFINITE) != WAIT_OBJECT_0) {
            std::abort();
        }
        status = block.Status;
    }
    const uint32_t error = status >= 0 ? 0 : RtlNtStatusToDosError(status);
    return Result{status, error, static_cast<uint32_t>(block.Information)};
}

void WindowsTransport::Close() {
    if (file_ != nullptr) {
        CloseHandle(event_);
        CloseHandle(file_);
        file_ = nullptr;
        event_ = nullptr;
    }
}

}  // namespace lumora
