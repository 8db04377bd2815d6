// BusTest: a started bus PDO with a simulated camera and no driver above it, for suites that speak to the
// USB stack directly; URB blocks sized exactly, synchronous and asynchronous internal requests.
#pragma once

// Each URB block is sized to its own variant, as drivers size theirs, while the builders take the whole
// union: at -O3 GCC reads that as an access past the block. ASan checks the real bounds.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/camera/camera.h"
#include "platform/usb/bus.h"
#include "platform/usb/usbdi.h"
#include "tests/support/kernel_test.h"

// A URB in a block of exactly its header length, so ASan sees the stack read past it.
struct UrbBlock {
    explicit UrbBlock(size_t size) : bytes(size) {}
    PURB get() { return reinterpret_cast<PURB>(bytes.data()); }
    PURB operator->() { return get(); }
    std::vector<UCHAR> bytes;
};

UrbBlock BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
UrbBlock PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe, USHORT length = sizeof(_URB_PIPE_REQUEST));
UrbBlock FrameNumberUrb();
// Packets of packetSize bytes back to back; ASAP unless startFrame is given.
UrbBlock IsoUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG packets, ULONG packetSize, ULONG flags,
                ULONG startFrame = 0);
UrbBlock VendorUrb(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length);
UrbBlock DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length);
// A select-configuration URB for one interface entry (interface 0, the given alternate) of a set,
// asking maxTransferSize for every pipe; pipes is the alternate's endpoint count.
UrbBlock SelectConfigurationUrb(std::vector<UCHAR>& set, UCHAR alternate, ULONG pipes, ULONG maxTransferSize);
UrbBlock SelectInterfaceUrb(USBD_CONFIGURATION_HANDLE configuration, UCHAR alternate, ULONG pipes,
                            ULONG maxTransferSize);

// Requests kept in flight on a PDO, each resubmitted from its own completion routine (IoInitializeIrp on
// the test's own IRP) until Stop, as a driver's stream does. Counts what came back.
class Stream {
public:
    Stream(PDEVICE_OBJECT pdo, std::vector<UrbBlock> urbs);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void Start();
    // Lets every request come back once more, then waits (at most 10 s, a failure) until all have.
    void Stop();

    std::function<void(const URB&)> onComplete;  // at DISPATCH_LEVEL, for each completion before resubmitting
    std::atomic<uint64_t> bytes{0};              // TransferBufferLength of the successful completions
    std::atomic<uint64_t> completions{0};
    std::atomic<uint64_t> failures{0};           // completions with a failure status: the slot ends

private:
    struct Slot {
        Stream* stream;
        UrbBlock urb;
        ULONG length;
        PIRP irp;
    };
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void Send(Slot& slot);

    PDEVICE_OBJECT pdo_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{0};
    KEVENT ended_;
};

class BusTest : public KernelTest {
public:
    // A request on an IRP of the test's own: its completion routine notes the status and the order.
    struct Async {
        PIRP irp = nullptr;
        KEVENT done;
        NTSTATUS returned = STATUS_PENDING;  // what IofCallDriver returned
        NTSTATUS status = STATUS_PENDING;    // the final status
        int order = 0;                       // 1 for the first request of the test to complete
        KIRQL irql = 0xFF;                   // the IRQL its completion ran at
        std::atomic<int>* counter = nullptr;
    };

protected:
    void SetUp() override;
    void TearDown() override;

    // A started PDO for the model; deleted at tear-down.
    void Plug(const usb::BusOptions& options, const camera::Model& model = camera::DefaultModel());
    void Plug(usb::Completion completion = usb::Completion::Inline) { Plug(usb::BusOptions{completion}); }

    // One internal control request, sent and waited for; the IRP's final status.
    NTSTATUS Send(ULONG code, PVOID argument);
    NTSTATUS Submit(UrbBlock& urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get()); }

    // Selects the model's first alternate asking maxTransferSize per pipe and keeps its pipe table.
    NTSTATUS Configure(ULONG maxTransferSize = 4096);
    USBD_PIPE_HANDLE Pipe(UCHAR endpoint) const;

    std::unique_ptr<Async> Start(UrbBlock& urb);
    bool Completed(const Async& a);
    // Waits (at most 5 s, a failure) and frees the IRP; the final status.
    NTSTATUS Wait(Async& a);
    // Ends a waiting request with IoCancelIrp, or with an abort of the pipe of endpoint; then Wait.
    NTSTATUS CancelOrAbort(Async& a, UCHAR endpoint, bool abort);

    PDEVICE_OBJECT pdo = nullptr;
    std::vector<UCHAR> configurationSet;  // the model's descriptor set, exactly sized
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes;

private:
    std::atomic<int> completions{0};
};
