// Transport over user::CreateFile / DeviceIoControl / CloseHandle.
#include "client/platform_transport.h"

#include "client/names.h"

namespace lumora {

// Closing first means reopening never leaks the old handle; the status and Win32 error of the open
// pass through unchanged, with no byte count.
Result PlatformTransport::Open(std::string_view path) {
    Close();
    const user::OpenResult opened = user::CreateFile(path);
    handle_ = opened.handle;
    return Result{opened.status, opened.win32Error, 0};
}

Result PlatformTransport::Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                uint32_t outputLength) {
    // Without a handle the platform is not called; the Win32 error is derived from the status as
    // the platform would derive it.
    if (handle_ == nullptr) {
        return Result{kStatusInvalidHandle, user::Win32ErrorFromStatus(kStatusInvalidHandle), 0};
    }
    const user::IoResult io = user::DeviceIoControl(handle_, code, input, inputLength, output, outputLength);
    return Result{io.status, io.win32Error, io.bytesReturned};
}

void PlatformTransport::Close() {
    // Clearing the handle makes a second Close, such as the destructor's, do nothing.
    if (handle_ != nullptr) {
        user::CloseHandle(handle_);
        handle_ = nullptr;
    }
}

// Both pass straight to the platform's shared memory.
void* PlatformTransport::AllocateBuffer(size_t size) { return user::AllocateBuffer(size); }

void PlatformTransport::FreeBuffer(void* buffer) { user::FreeBuffer(buffer); }

}  // namespace lumora
