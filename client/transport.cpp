// Results by name, and transfer buffers: ordinary page-aligned memory by default, the transport's own where it
// has some.
#include "client/transport.h"

#include <new>

#include "client/names.h"

namespace lumora {
namespace {

// A page: what a request locks and maps, so a buffer that starts on one shares no page with other data.
constexpr std::align_val_t kBufferAlignment{4096};

}  // namespace

std::string_view Result::Name() const { return StatusName(status); }

void* Transport::AllocateBuffer(size_t size) { return ::operator new(size, kBufferAlignment, std::nothrow); }

void Transport::FreeBuffer(void* buffer) { ::operator delete(buffer, kBufferAlignment); }

TransferBuffer::TransferBuffer(Transport& transport, size_t size)
    : transport_(transport), data_(static_cast<uint8_t*>(transport.AllocateBuffer(size))), size_(data_ ? size : 0) {}

TransferBuffer::~TransferBuffer() {
    if (data_ != nullptr) {
        transport_.FreeBuffer(data_);
    }
}

}  // namespace lumora
