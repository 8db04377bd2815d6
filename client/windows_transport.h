// Transport over a real device: the file opened with CreateFileW, requests sent through ntdll.
#pragma once

#include "client/transport.h"

namespace lumora {

class WindowsTransport final : public Transport {
public:
    WindowsTransport() = default;
    WindowsTransport(const WindowsTransport&) = delete;
    WindowsTransport& operator=(const WindowsTransport&) = delete;
    ~WindowsTransport() override { Close(); }

    // CreateFileW drops the NTSTATUS of a failed open and leaves only the Win32 error: a missing name
    // reads as STATUS_OBJECT_NAME_NOT_FOUND (what the system fails it with), any other error as the
    // NTSTATUS that carries a Win32 error (0xC007xxxx).
    Result Open(std::string_view path) override;
    // Status and byte count as the I/O manager hands them back; a request failed before it could pend
    // has no byte count, so 0.
    Result Ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                 uint32_t outputLength) override;
    void Close() override;

private:
    void* file_ = nullptr;   // HANDLE, kept out of this header so no caller needs windows.h
    void* event_ = nullptr;  // signalled when a pended request completes
};

}  // namespace lumora
