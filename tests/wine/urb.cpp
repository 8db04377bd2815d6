// The URB engine of the test bus: checks each request as platform/usb/usb-stack-rules.md says and serves it
// on the camera model under the PDO's lock. What cannot end at once waits, in order, with our cancel
// routine: a transfer the camera answered with Nak, an isochronous transfer until its last microframe has
// passed, and (threaded) a request the scheduler has not looked at yet. Finished requests go to the
// completion routines of testbus.cpp.
//
// The clock is the kernel's interrupt time counted in microframes of 125 us, frame 1 when the camera was
// created: it follows real time, as a paced link's does. Bulk and interrupt data move at once, without wire
// time (pacing is our platform's); isochronous packets pass with the clock, served by the scheduler thread.
//
// Whoever takes a waiting request out first clears its cancel routine; when the clearing finds it already
// gone, IoCancelIrp has the request and our routine is about to run: the request is then left in its list,
// and the cancel routine completes it, with the outcome it already has if it finished.
#include "tests/wine/testbus.h"

namespace {

constexpr UCHAR DefaultPipe = MaxPipes;  // the pipe slot of control requests

enum class Kind : UCHAR {
    Arrived,    // threaded: not looked at yet
    Looked,     // checked, and not on the isochronous schedule
    Scheduled,  // an isochronous transfer on its pipe's schedule
};

// A request's state while the bus holds it, in Irp->Tail.Overlay.DriverContext.
struct RequestState {
    UCHAR* data;       // the transfer buffer's system address
    ULONGLONG start;   // Scheduled: the microframe of packet 0
    ULONG progress;    // bytes moved (a waiting bulk transfer: whole packets); Scheduled: packets passed
    ULONG late;        // Scheduled: the first packets, whose microframes had passed on arrival
    UCHAR pipe;        // the slot of the pipe it keeps its order on
    Kind kind;
    BOOLEAN finished;  // the outcome is set: a cancel routine that finds it keeps that outcome
};
static_assert(sizeof(RequestState) <= sizeof(((IRP*)nullptr)->Tail.Overlay.DriverContext),
              "the request state fits the driver's context of the IRP");

inline RequestState* StateOf(PIRP Irp) { return reinterpret_cast<RequestState*>(Irp->Tail.Overlay.DriverContext); }

constexpr ULONG MaxTransferSize = 4u << 20;  // what a selection may ask per pipe
constexpr ULONG MaxIsoPackets = 1024;
constexpr LONG IsoStartFrameRange = 1024;     // an explicit start frame lies less than this from now
constexpr ULONGLONG MicroframeTicks = 1250;   // 125 us in the interrupt time's 100 ns units
constexpr ULONG MaxInterfaces = 32;
constexpr ULONG MaxAlternateEndpoints = 32;

constexpr USHORT ControlUrbLength = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT BulkUrbLength = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT PipeUrbLength = sizeof(_URB_PIPE_REQUEST);
constexpr USHORT FrameUrbLength = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
constexpr USHORT SelectConfigurationMinimum = sizeof(_URB_SELECT_CONFIGURATION);
constexpr SIZE_T InterfaceHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
constexpr SIZE_T IsoFixed = FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket);  // the members before the packets
constexpr SIZE_T IsoUrbHead = sizeof(_URB_ISOCH_TRANSFER);                   // with room for one packet
static_assert(ControlUrbLength == 136 && BulkUrbLength == 128 && PipeUrbLength == 40 && FrameUrbLength == 32 &&
                  SelectConfigurationMinimum == 88 && IsoUrbHead == 152,
              "x64 URB sizes");

constexpr SIZE_T InterfaceSize(ULONG Pipes) { return InterfaceHeader + Pipes * sizeof(USBD_PIPE_INFORMATION); }

// Standard requests the bus itself puts on the wire.
constexpr UCHAR GetDescriptor = 6, SetFeature = 3, ClearFeature = 1, SetConfiguration = 9, SetInterface = 11;
constexpr USHORT EndpointHalt = 0;

ULONG Min(ULONG A, ULONG B) { return A < B ? A : B; }

struct ControlFunction {
    USHORT function;
    UCHAR typeAndRecipient;  // bmRequestType without the direction bit
};

constexpr ControlFunction VendorClassFunctions[] = {
    {URB_FUNCTION_VENDOR_DEVICE, 0x40},  {URB_FUNCTION_VENDOR_INTERFACE, 0x41}, {URB_FUNCTION_VENDOR_ENDPOINT, 0x42},
    {URB_FUNCTION_VENDOR_OTHER, 0x43},   {URB_FUNCTION_CLASS_DEVICE, 0x20},     {URB_FUNCTION_CLASS_INTERFACE, 0x21},
    {URB_FUNCTION_CLASS_ENDPOINT, 0x22}, {URB_FUNCTION_CLASS_OTHER, 0x23},
};

const ControlFunction* VendorClassFunction(USHORT Function) {
    for (const ControlFunction& f : VendorClassFunctions) {
        if (f.function == Function) {
            return &f;
        }
    }
    return nullptr;
}

PURB UrbOf(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return nullptr;
    }
    return static_cast<PURB>(stack->Parameters.Others.Argument1);
}

// The URB's TransferBufferLength when its function moves data and its header is long enough to hold it.
ULONG* TransferLengthOf(PURB Urb) {
    static_assert(FIELD_OFFSET(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                          FIELD_OFFSET(URB, UrbIsochronousTransfer.TransferBufferLength) &&
                      FIELD_OFFSET(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                          FIELD_OFFSET(URB, UrbControlDescriptorRequest.TransferBufferLength) &&
                      FIELD_OFFSET(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                          FIELD_OFFSET(URB, UrbControlVendorClassRequest.TransferBufferLength),
                  "one place for the transfer length");
    USHORT function = Urb->UrbHeader.Function;
    USHORT length = Urb->UrbHeader.Length;
    bool moves = (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && length == BulkUrbLength) ||
                 (function == URB_FUNCTION_ISOCH_TRANSFER && length >= IsoFixed) ||
                 ((function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || VendorClassFunction(function)) &&
                  length == ControlUrbLength);
    return moves ? &Urb->UrbBulkOrInterruptTransfer.TransferBufferLength : nullptr;
}

// The IRP status the host controller driver pairs with a URB status.
NTSTATUS IrpStatusFor(USBD_STATUS Status) {
    switch (Status) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_BAD_START_FRAME:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_PIPE_FLAGS: return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        default: return USBD_ERROR(Status) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
}

// ---- the clock

ULONGLONG Now(const CameraDevice* Device) { return 8 + (KeQueryInterruptTime() - Device->clockBase) / MicroframeTicks; }

// Microframes between two packets of an isochronous endpoint (bInterval is an exponent at high speed).
ULONG Period(const Pipe& P) {
    ULONG interval = P.interval < 1 ? 1 : (P.interval > 16 ? 16 : P.interval);
    return 1u << (interval - 1);
}

// The bytes an interrupt or isochronous endpoint moves per service: 1 to 3 packets.
ULONG ServiceBytes(const Pipe& P) { return (P.maxPacketSize & 0x7FF) * (1 + ((P.maxPacketSize >> 11) & 3)); }

ULONG PacketCount(PIRP Irp) { return UrbOf(Irp)->UrbIsochronousTransfer.NumberOfPackets; }

// Where the pipe's schedule goes on after a scheduled transfer: one period after its last packet.
ULONGLONG ScheduleEnd(CameraDevice* Device, PIRP Irp) {
    RequestState* state = StateOf(Irp);
    return state->start + ULONGLONG(PacketCount(Irp)) * Period(Device->pipes[state->pipe]);
}

// The microframe after the one of a scheduled transfer's last packet: it may complete from then on.
ULONGLONG LastPassed(CameraDevice* Device, PIRP Irp) {
    RequestState* state = StateOf(Irp);
    return state->start + ULONGLONG(PacketCount(Irp) - 1) * Period(Device->pipes[state->pipe]) + 1;
}

ULONG IsoErrors(const _URB_ISOCH_TRANSFER& Iso) {
    ULONG errors = 0;
    for (ULONG i = 0; i < Iso.NumberOfPackets; ++i) {
        errors += USBD_ERROR(Iso.IsoPacket[i].Status) ? 1 : 0;
    }
    return errors;
}

// ---- outcomes

// Sets the outcome of a request: a failed transfer reports no bytes, a cancelled one what moved before.
void Finish(PIRP Irp, USBD_STATUS Usbd, NTSTATUS Status) {
    RequestState* state = StateOf(Irp);
    PURB urb = UrbOf(Irp);
    if (urb != nullptr) {
        urb->UrbHeader.Status = Usbd;
        ULONG moved = state->progress;
        if (state->kind == Kind::Scheduled) {
            _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
            moved = 0;
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                moved += iso.IsoPacket[i].Length;
            }
            iso.ErrorCount = IsoErrors(iso);
            iso.StartFrame = ULONG(state->start / 8);
        }
        ULONG* length = TransferLengthOf(urb);
        if (length != nullptr) {
            *length = USBD_ERROR(Usbd) && Usbd != USBD_STATUS_CANCELED ? 0 : moved;
        }
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    state->finished = TRUE;
}

void Finish(PIRP Irp, USBD_STATUS Usbd) { Finish(Irp, Usbd, IrpStatusFor(Usbd)); }

PIRP IrpOfEntry(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

// ---- serving on the camera

USBD_STATUS ReplyStatus(camera::Reply Reply) {
    switch (Reply) {
        case camera::Reply::Done: return USBD_STATUS_SUCCESS;
        case camera::Reply::Stall: return USBD_STATUS_STALL_PID;
        case camera::Reply::Nak:
        case camera::Reply::NoResponse: break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

// A standard request of the bus's own, without data, on the default pipe.
USBD_STATUS Wire(CameraDevice* Device, const camera::Setup& Setup) {
    if (!Device->portEnabled) {
        return USBD_STATUS_DEV_NOT_RESPONDING;
    }
    UCHAR none = 0;
    return ReplyStatus(camera::Control(Device->camera, Setup, &none).reply);
}

// The setup packet of a descriptor, feature, vendor or class URB whose header length was checked.
camera::Setup SetupOf(PURB Urb) {
    USHORT function = Urb->UrbHeader.Function;
    if (function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
        const _URB_CONTROL_FEATURE_REQUEST& f = Urb->UrbControlFeatureRequest;
        return {0x00, SetFeature, f.FeatureSelector, f.Index, 0};
    }
    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        const _URB_CONTROL_DESCRIPTOR_REQUEST& d = Urb->UrbControlDescriptorRequest;
        return {0x80, GetDescriptor, USHORT(d.DescriptorType << 8 | d.Index), d.LanguageId,
                USHORT(d.TransferBufferLength)};
    }
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = Urb->UrbControlVendorClassRequest;
    UCHAR direction = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
    UCHAR type = direction | VendorClassFunction(function)->typeAndRecipient | v.RequestTypeReservedBits;
    return {type, v.Request, v.Value, v.Index, USHORT(v.TransferBufferLength)};
}

bool ServeControl(CameraDevice* Device, PIRP Irp, PURB Urb) {
    if (!Device->portEnabled) {
        Finish(Irp, USBD_STATUS_DEV_NOT_RESPONDING);
        return true;
    }
    camera::Setup setup = SetupOf(Urb);
    UCHAR none = 0;
    UCHAR* data = StateOf(Irp)->data;
    camera::Outcome o = camera::Control(Device->camera, setup, data != nullptr ? data : &none);
    if (o.reply == camera::Reply::Nak) {
        return false;
    }
    if (o.reply == camera::Reply::Done) {
        StateOf(Irp)->progress = Min(o.bytes, setup.length);
    }
    Finish(Irp, ReplyStatus(o.reply));
    return true;
}

// The rest of a bulk or interrupt transfer, in one offer: a full packet does not end it, a short one does,
// and so does its length. A Nak leaves it waiting with the whole packets that went before counted.
bool ServeBulk(CameraDevice* Device, PIRP Irp, PURB Urb) {
    RequestState* state = StateOf(Irp);
    Pipe& pipe = Device->pipes[state->pipe];  // closing a pipe fails what waits on it
    USBD_STATUS usbd;
    if (pipe.halted) {
        usbd = USBD_STATUS_ENDPOINT_HALTED;
    } else if (!Device->portEnabled) {
        usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    } else {
        ULONG left = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength - state->progress;
        UCHAR* data = state->data != nullptr ? state->data + state->progress : nullptr;
        camera::Outcome o = camera::Transfer(Device->camera, pipe.endpoint, data, left);
        if (o.reply == camera::Reply::Nak) {
            ULONG unit = pipe.type == UsbdPipeTypeInterrupt ? ServiceBytes(pipe) : pipe.maxPacketSize & 0x7FF;
            state->progress += unit == 0 ? 0 : Min(o.bytes, left) / unit * unit;
            return false;
        }
        if (o.reply == camera::Reply::Done) {
            state->progress += Min(o.bytes, left);
        }
        if (o.reply == camera::Reply::Stall) {
            pipe.halted = TRUE;
        }
        usbd = ReplyStatus(o.reply);
    }
    Finish(Irp, usbd);
    return true;
}

// Serves the packets of a scheduled transfer whose microframes lie before Until; true once all have
// passed, with the outcome set.
bool ServeIsoPackets(CameraDevice* Device, PIRP Irp, ULONGLONG Until) {
    RequestState* state = StateOf(Irp);
    const Pipe& pipe = Device->pipes[state->pipe];
    _URB_ISOCH_TRANSFER& iso = UrbOf(Irp)->UrbIsochronousTransfer;
    ULONG count = iso.NumberOfPackets;
    for (; state->progress < count; ++state->progress) {
        ULONG i = state->progress;
        ULONGLONG microframe = state->start + ULONGLONG(i) * Period(pipe);
        if (microframe >= Until) {
            return false;
        }
        USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        ULONG end = i + 1 < count ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
        packet.Length = 0;
        if (i < state->late) {
            packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            continue;
        }
        camera::Outcome o{camera::Reply::NoResponse, 0};
        if (Device->portEnabled) {
            o = camera::IsoPacket(Device->camera, pipe.endpoint, uint32_t(microframe), state->data + packet.Offset,
                                  end - packet.Offset);
        }
        if (o.reply == camera::Reply::Done || o.reply == camera::Reply::Nak) {
            packet.Length = o.reply == camera::Reply::Done ? Min(o.bytes, end - packet.Offset) : 0;
            packet.Status = USBD_STATUS_SUCCESS;
        } else {
            packet.Status = USBD_STATUS_ISO_TD_ERROR;
        }
    }
    Finish(Irp, IsoErrors(iso) == count ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    return true;
}

// Caller holds the lock. Moves a looked-at control, bulk or interrupt transfer on the wire; false when the
// camera answered Nak.
bool Serve(CameraDevice* Device, PIRP Irp) {
    PURB urb = UrbOf(Irp);
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        return ServeBulk(Device, Irp, urb);
    }
    return ServeControl(Device, Irp, urb);
}

// ---- what waits

VOID CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Caller holds the lock. Ends a request before its time: an isochronous one keeps the packets that passed
// (all of them passed: it keeps that outcome), the others read not accessed.
void EndEarly(CameraDevice* Device, PIRP Irp, USBD_STATUS Usbd) {
    if (StateOf(Irp)->kind == Kind::Scheduled) {
        if (ServeIsoPackets(Device, Irp, Now(Device))) {
            return;
        }
        _URB_ISOCH_TRANSFER& iso = UrbOf(Irp)->UrbIsochronousTransfer;
        for (ULONG i = StateOf(Irp)->progress; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 0;
            iso.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        }
        StateOf(Irp)->progress = iso.NumberOfPackets;
    }
    Finish(Irp, Usbd);
}

// Caller holds the lock. After transfers left an isochronous pipe early: its schedule continues after the
// last one still waiting (none: the next one starts at the next frame), the frames of the others given back.
void Rewind(CameraDevice* Device, UCHAR Slot) {
    Pipe& pipe = Device->pipes[Slot];
    PIRP last = nullptr;
    for (PLIST_ENTRY e = Device->waiting.Flink; e != &Device->waiting; e = e->Flink) {
        RequestState* state = StateOf(IrpOfEntry(e));
        if (!state->finished && state->kind == Kind::Scheduled && state->pipe == Slot) {
            last = IrpOfEntry(e);
        }
    }
    pipe.scheduled = last != nullptr;
    if (last != nullptr) {
        pipe.nextMicroframe = ScheduleEnd(Device, last);
    }
}

// Caller holds the lock. Puts a request marked pending at the end of List with our cancel routine; one
// cancelled meanwhile ends at once, into Done.
void Wait(CameraDevice* Device, PIRP Irp, PLIST_ENTRY List, PLIST_ENTRY Done) {
    IoMarkIrpPending(Irp);
    InsertTailList(List, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, CancelWaiting);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        EndEarly(Device, Irp, USBD_STATUS_CANCELED);
        if (StateOf(Irp)->kind == Kind::Scheduled) {
            Rewind(Device, StateOf(Irp)->pipe);
        }
        InsertTailList(Done, &Irp->Tail.Overlay.ListEntry);
    }
}

// Caller holds the lock. Moves a finished request from its list to Done, unless its cancel routine is
// already running: that one completes it.
void TakeWaiting(PIRP Irp, PLIST_ENTRY Done) {
    if (IoSetCancelRoutine(Irp, nullptr) == nullptr) {
        return;
    }
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InsertTailList(Done, &Irp->Tail.Overlay.ListEntry);
}

bool PipeBusy(CameraDevice* Device, UCHAR Slot) {
    for (PLIST_ENTRY e = Device->waiting.Flink; e != &Device->waiting; e = e->Flink) {
        RequestState* state = StateOf(IrpOfEntry(e));
        if (!state->finished && state->pipe == Slot) {
            return true;
        }
    }
    return false;
}

// Caller holds the lock. Every waiting request on the pipe in Slot (any pipe when AllPipes) ends with
// Usbd, in order.
void FailWaiting(CameraDevice* Device, bool AllPipes, UCHAR Slot, USBD_STATUS Usbd, PLIST_ENTRY Done) {
    for (PLIST_ENTRY e = Device->waiting.Flink; e != &Device->waiting;) {
        PIRP irp = IrpOfEntry(e);
        e = e->Flink;
        RequestState* state = StateOf(irp);
        if (state->finished || (!AllPipes && state->pipe != Slot)) {
            continue;
        }
        EndEarly(Device, irp, Usbd);
        TakeWaiting(irp, Done);
    }
}

// Caller holds the lock. Offers the waiting control, bulk and interrupt transfers to the camera again,
// oldest first and never past an earlier one of the same pipe, until a whole pass moves nothing.
void Pump(CameraDevice* Device, PLIST_ENTRY Done) {
    for (bool moved = true; moved;) {
        moved = false;
        bool blocked[MaxPipes + 1] = {};
        for (PLIST_ENTRY e = Device->waiting.Flink; e != &Device->waiting;) {
            PIRP irp = IrpOfEntry(e);
            e = e->Flink;
            RequestState* state = StateOf(irp);
            if (state->finished || state->kind == Kind::Scheduled || blocked[state->pipe]) {
                continue;
            }
            ULONG before = state->progress;
            if (!Serve(Device, irp)) {
                blocked[state->pipe] = true;
                moved = moved || state->progress != before;
                continue;
            }
            TakeWaiting(irp, Done);
            moved = true;
        }
    }
}

// Caller holds the lock. Ends the scheduled transfers whose last microframe has passed, each pipe's in
// order; the interrupt time at which the next one is due, 0 when none waits.
ULONGLONG ServeDue(CameraDevice* Device, PLIST_ENTRY Done) {
    ULONGLONG now = Now(Device);
    ULONGLONG next = 0;
    bool blocked[MaxPipes + 1] = {};
    for (PLIST_ENTRY e = Device->waiting.Flink; e != &Device->waiting;) {
        PIRP irp = IrpOfEntry(e);
        e = e->Flink;
        RequestState* state = StateOf(irp);
        if (state->finished || state->kind != Kind::Scheduled || blocked[state->pipe]) {
            continue;
        }
        ULONGLONG end = LastPassed(Device, irp);
        if (end > now) {
            blocked[state->pipe] = true;
            next = next == 0 || end < next ? end : next;
            continue;
        }
        ServeIsoPackets(Device, irp, end);
        TakeWaiting(irp, Done);
    }
    return next == 0 ? 0 : Device->clockBase + (next - 8) * MicroframeTicks;
}

// ---- checking URBs

// The system address of a transfer buffer: the MDL's when there is one (it must cover Length), else the
// plain buffer; length 0 needs neither.
USBD_STATUS TransferData(PVOID Buffer, PMDL Mdl, ULONG Length, UCHAR** Data) {
    *Data = nullptr;
    if (Length == 0) {
        return USBD_STATUS_SUCCESS;
    }
    if (Mdl != nullptr) {
        if (MmGetMdlByteCount(Mdl) < Length) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        *Data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority));
        return *Data != nullptr ? USBD_STATUS_SUCCESS : USBD_STATUS_INSUFFICIENT_RESOURCES;
    }
    *Data = static_cast<UCHAR*>(Buffer);
    return Buffer != nullptr ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PARAMETER;
}

bool IsIn(UCHAR Endpoint) { return USB_ENDPOINT_DIRECTION_IN(Endpoint); }

// The slot of a pipe the driver names by handle; MaxPipes when unknown or closed.
UCHAR FindPipe(CameraDevice* Device, ULONG_PTR Handle) {
    for (UCHAR slot = 0; Handle != 0 && slot < MaxPipes; ++slot) {
        if (Device->pipes[slot].handle == Handle) {
            return slot;
        }
    }
    return MaxPipes;
}

// Descriptor, feature, vendor and class requests: one setup packet on the default pipe. True when the
// request goes on to the wire.
bool AcceptControl(PIRP Irp, PURB Urb) {
    if (Urb->UrbHeader.Length != ControlUrbLength) {
        Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        return false;
    }
    if (Urb->UrbHeader.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
        return true;
    }
    // Descriptor and vendor/class requests share the buffer members.
    static_assert(FIELD_OFFSET(URB, UrbControlDescriptorRequest.TransferBuffer) ==
                          FIELD_OFFSET(URB, UrbControlVendorClassRequest.TransferBuffer) &&
                      FIELD_OFFSET(URB, UrbControlDescriptorRequest.TransferBufferMDL) ==
                          FIELD_OFFSET(URB, UrbControlVendorClassRequest.TransferBufferMDL),
                  "one place for the control buffer");
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = Urb->UrbControlVendorClassRequest;
    USBD_STATUS usbd = v.TransferBufferLength > 0xFFFF
                           ? USBD_STATUS_INVALID_PARAMETER
                           : TransferData(v.TransferBuffer, v.TransferBufferMDL, v.TransferBufferLength,
                                          &StateOf(Irp)->data);
    if (USBD_ERROR(usbd)) {
        Finish(Irp, usbd);
        return false;
    }
    return true;
}

// MaximumTransferSize is no limit: the stack has ignored it since Windows XP.
bool AcceptBulk(CameraDevice* Device, PIRP Irp, PURB Urb) {
    if (Urb->UrbHeader.Length != BulkUrbLength) {
        Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        return false;
    }
    _URB_BULK_OR_INTERRUPT_TRANSFER& b = Urb->UrbBulkOrInterruptTransfer;
    UCHAR slot = FindPipe(Device, reinterpret_cast<ULONG_PTR>(b.PipeHandle));
    if (slot == MaxPipes ||
        (Device->pipes[slot].type != UsbdPipeTypeBulk && Device->pipes[slot].type != UsbdPipeTypeInterrupt)) {
        Finish(Irp, USBD_STATUS_INVALID_PIPE_HANDLE);
        return false;
    }
    USBD_STATUS usbd = USBD_STATUS_INVALID_PARAMETER;
    if (bool((b.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) == IsIn(Device->pipes[slot].endpoint)) {
        usbd = TransferData(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &StateOf(Irp)->data);
    }
    if (USBD_ERROR(usbd)) {
        Finish(Irp, usbd);
        return false;
    }
    StateOf(Irp)->pipe = slot;
    return true;
}

// Places a checked isochronous transfer on its pipe's schedule: as soon as possible after the pipe's last
// packet (at the next frame when that has passed), or at its start frame, whose packets that have passed
// are late.
USBD_STATUS Schedule(CameraDevice* Device, PIRP Irp, _URB_ISOCH_TRANSFER& Iso, UCHAR Slot) {
    Pipe& pipe = Device->pipes[Slot];
    RequestState* state = StateOf(Irp);
    ULONGLONG now = Now(Device);
    ULONG step = Period(pipe);
    if (Iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        state->start = pipe.scheduled && pipe.nextMicroframe >= now ? pipe.nextMicroframe : (now / 8 + 1) * 8;
    } else {
        LONG ahead = LONG(Iso.StartFrame - ULONG(now / 8));
        if (ahead <= -IsoStartFrameRange || ahead >= IsoStartFrameRange) {
            return USBD_STATUS_BAD_START_FRAME;
        }
        LONGLONG frame = LONGLONG(now / 8) + ahead;
        state->start = frame < 0 ? 0 : ULONGLONG(frame) * 8;
    }
    ULONGLONG passed = now > state->start ? (now - state->start + step - 1) / step : 0;
    state->late = ULONG(passed < Iso.NumberOfPackets ? passed : Iso.NumberOfPackets);
    state->progress = 0;
    state->pipe = Slot;
    state->kind = Kind::Scheduled;
    pipe.scheduled = TRUE;
    pipe.nextMicroframe = ScheduleEnd(Device, Irp);
    return USBD_STATUS_SUCCESS;
}

// True when the transfer went on the schedule.
bool AcceptIso(CameraDevice* Device, PIRP Irp, PURB Urb) {
    USHORT urbLength = Urb->UrbHeader.Length;
    _URB_ISOCH_TRANSFER& iso = Urb->UrbIsochronousTransfer;
    ULONG count = urbLength < IsoFixed ? 0 : iso.NumberOfPackets;
    // The header is exactly the length a URB of its packets is built with, as for every other function.
    if (count < 1 || count > MaxIsoPackets || urbLength != IsoUrbHead + count * sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
        Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        return false;
    }
    UCHAR slot = FindPipe(Device, reinterpret_cast<ULONG_PTR>(iso.PipeHandle));
    if (slot == MaxPipes || Device->pipes[slot].type != UsbdPipeTypeIsochronous) {
        Finish(Irp, USBD_STATUS_INVALID_PIPE_HANDLE);
        return false;
    }
    const Pipe& pipe = Device->pipes[slot];
    ULONG step = Period(pipe);
    ULONG perFrame = step >= 8 ? 1 : 8 / step;  // whole frames only
    ULONG length = iso.TransferBufferLength;
    USBD_STATUS usbd = USBD_STATUS_INVALID_PARAMETER;
    if (bool((iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) == IsIn(pipe.endpoint) && count % perFrame == 0) {
        usbd = TransferData(iso.TransferBuffer, iso.TransferBufferMDL, length, &StateOf(Irp)->data);
    }
    for (ULONG i = 0; USBD_SUCCESS(usbd) && i < count; ++i) {
        ULONG offset = iso.IsoPacket[i].Offset;
        ULONG end = i + 1 < count ? iso.IsoPacket[i + 1].Offset : length;
        if (!(offset < length && end >= offset && end <= length && end - offset <= ServiceBytes(pipe))) {
            usbd = USBD_STATUS_INVALID_PARAMETER;
        }
    }
    if (USBD_SUCCESS(usbd) && !Device->portEnabled) {
        usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    }
    if (USBD_SUCCESS(usbd)) {
        usbd = Schedule(Device, Irp, iso, slot);
    }
    if (USBD_ERROR(usbd)) {
        Finish(Irp, usbd);
        return false;
    }
    return true;
}

// Caller holds the lock. Closes the pipes of Interface (all when AllInterfaces); what waits on them
// completes CANCELED.
void ClosePipes(CameraDevice* Device, bool AllInterfaces, UCHAR Interface, PLIST_ENTRY Done) {
    for (UCHAR slot = 0; slot < MaxPipes; ++slot) {
        Pipe& pipe = Device->pipes[slot];
        if (pipe.handle == 0 || (!AllInterfaces && pipe.interfaceNumber != Interface)) {
            continue;
        }
        FailWaiting(Device, false, slot, USBD_STATUS_CANCELED, Done);
        pipe.handle = 0;
    }
}

void Deconfigure(CameraDevice* Device, PLIST_ENTRY Done) {
    ClosePipes(Device, true, 0, Done);
    Device->configuration = 0;
    if (Device->configurationSet != nullptr) {
        ExFreePoolWithTag(Device->configurationSet, PoolTag);
        Device->configurationSet = nullptr;
    }
}

// ---- configuration

struct Alternate {
    const USB_INTERFACE_DESCRIPTOR* descriptor;
    const USB_ENDPOINT_DESCRIPTOR* endpoints[MaxAlternateEndpoints];
    ULONG endpointCount;
};

// Checks that a descriptor set can be walked: a configuration descriptor first, every descriptor at least
// two bytes and inside wTotalLength, interface and endpoint descriptors of their full size.
bool CheckDescriptorSet(const UCHAR* Set) {
    if (Set[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Set[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return false;
    }
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Set)->wTotalLength;
    if (total < Set[0]) {
        return false;
    }
    for (ULONG at = 0; at < total;) {
        if (total - at < 2) {
            return false;
        }
        UCHAR length = Set[at];
        UCHAR type = Set[at + 1];
        if (length < 2 || length > total - at ||
            (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) ||
            (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR))) {
            return false;
        }
        at += length;
    }
    return true;
}

// Finds an alternate setting and its bNumEndpoints endpoints in a set CheckDescriptorSet accepted.
USBD_STATUS FindAlternate(const UCHAR* Set, UCHAR Number, UCHAR AlternateSetting, Alternate* Out) {
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(Set)->wTotalLength;
    Out->descriptor = nullptr;
    Out->endpointCount = 0;
    for (ULONG at = 0; at < total; at += Set[at]) {
        UCHAR type = Set[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (Out->descriptor != nullptr) {
                break;  // the next interface: the endpoints of ours are over
            }
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(Set + at);
            if (d->bInterfaceNumber == Number && d->bAlternateSetting == AlternateSetting) {
                Out->descriptor = d;
            }
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && Out->descriptor != nullptr &&
                   Out->endpointCount < Out->descriptor->bNumEndpoints &&
                   Out->endpointCount < MaxAlternateEndpoints) {
            Out->endpoints[Out->endpointCount++] = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(Set + at);
        }
    }
    if (Out->descriptor == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    if (Out->endpointCount < Out->descriptor->bNumEndpoints) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    return USBD_STATUS_SUCCESS;
}

// An interface entry of a select: its Length fits the alternate and no pipe asks for more than we grant.
bool CheckInterfaceEntry(const USBD_INTERFACE_INFORMATION& Info, const Alternate& Alt) {
    if (Info.Length != InterfaceSize(Alt.endpointCount)) {
        return false;
    }
    for (ULONG i = 0; i < Alt.endpointCount; ++i) {
        if (Info.Pipes[i].MaximumTransferSize > MaxTransferSize) {
            return false;
        }
    }
    return true;
}

ULONG FreePipeSlots(const CameraDevice* Device, bool AllInterfaces, UCHAR Closing) {
    ULONG free = 0;
    for (const Pipe& pipe : Device->pipes) {
        if (pipe.handle == 0 || AllInterfaces || pipe.interfaceNumber == Closing) {
            ++free;
        }
    }
    return free;
}

// Caller holds the lock and checked there are free slots for every endpoint. Opens the pipes of an
// alternate and fills its interface entry.
void OpenInterface(CameraDevice* Device, USBD_INTERFACE_INFORMATION& Info, const Alternate& Alt) {
    const USB_INTERFACE_DESCRIPTOR& d = *Alt.descriptor;
    Info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(Device->nextHandle++);
    Info.Class = d.bInterfaceClass;
    Info.SubClass = d.bInterfaceSubClass;
    Info.Protocol = d.bInterfaceProtocol;
    Info.NumberOfPipes = Alt.endpointCount;
    ULONG slot = 0;
    for (ULONG i = 0; i < Alt.endpointCount; ++i) {
        while (Device->pipes[slot].handle != 0) {
            ++slot;
        }
        const USB_ENDPOINT_DESCRIPTOR& e = *Alt.endpoints[i];
        USBD_PIPE_INFORMATION& p = Info.Pipes[i];
        Pipe& pipe = Device->pipes[slot];
        pipe = Pipe{};
        pipe.handle = Device->nextHandle++;
        pipe.endpoint = e.bEndpointAddress;
        pipe.type = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe.maxPacketSize = e.wMaxPacketSize;
        pipe.interval = e.bInterval;
        pipe.interfaceNumber = d.bInterfaceNumber;
        p.MaximumPacketSize = pipe.maxPacketSize;
        p.EndpointAddress = pipe.endpoint;
        p.Interval = pipe.interval;
        p.PipeType = pipe.type;
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe.handle);
    }
}

struct Entry {
    USBD_INTERFACE_INFORMATION* info;
    Alternate alternate;
};

void SelectConfiguration(CameraDevice* Device, PIRP Irp, PURB Urb, PLIST_ENTRY Done) {
    USHORT urbLength = Urb->UrbHeader.Length;
    if (urbLength < FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface)) {
        return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
    }
    _URB_SELECT_CONFIGURATION& s = Urb->UrbSelectConfiguration;
    // Without a configuration the request is the whole structure; with one, it ends after its interface
    // entries, which may be shorter than the structure's single entry of one pipe.
    if (s.ConfigurationDescriptor == nullptr) {
        if (urbLength < SelectConfigurationMinimum) {
            return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        }
        USBD_STATUS usbd = Wire(Device, {0x00, SetConfiguration, 0, 0, 0});
        Deconfigure(Device, Done);
        return Finish(Irp, usbd);
    }
    const auto* set = reinterpret_cast<const UCHAR*>(s.ConfigurationDescriptor);
    if (!CheckDescriptorSet(set)) {
        return Finish(Irp, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    }
    const USB_CONFIGURATION_DESCRIPTOR& c = *s.ConfigurationDescriptor;
    if (c.bNumInterfaces > MaxInterfaces) {
        return Finish(Irp, USBD_STATUS_INSUFFICIENT_RESOURCES);
    }
    // One interface entry per interface of the configuration, back to back after the handle.
    Entry entries[MaxInterfaces];
    ULONG pipes = 0;
    SIZE_T at = FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface);
    for (UCHAR i = 0; i < c.bNumInterfaces; ++i) {
        if (at + InterfaceHeader > urbLength) {
            return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        }
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(Urb) + at);
        entries[i].info = info;
        USBD_STATUS found = FindAlternate(set, info->InterfaceNumber, info->AlternateSetting, &entries[i].alternate);
        if (USBD_ERROR(found)) {
            return Finish(Irp, found);
        }
        if (at + info->Length > urbLength || !CheckInterfaceEntry(*info, entries[i].alternate)) {
            return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
        }
        pipes += entries[i].alternate.endpointCount;
        at += info->Length;
    }
    auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, c.wTotalLength, PoolTag));
    if (pipes > MaxPipes || copy == nullptr) {
        if (copy != nullptr) {
            ExFreePoolWithTag(copy, PoolTag);
        }
        return Finish(Irp, USBD_STATUS_INSUFFICIENT_RESOURCES);
    }
    USBD_STATUS usbd = Wire(Device, {0x00, SetConfiguration, c.bConfigurationValue, 0, 0});
    for (UCHAR i = 0; i < c.bNumInterfaces && USBD_SUCCESS(usbd); ++i) {
        const USBD_INTERFACE_INFORMATION& info = *entries[i].info;
        if (info.AlternateSetting != 0) {
            usbd = Wire(Device, {0x01, SetInterface, info.AlternateSetting, info.InterfaceNumber, 0});
        }
    }
    if (USBD_ERROR(usbd)) {
        ExFreePoolWithTag(copy, PoolTag);
        return Finish(Irp, usbd);
    }
    Deconfigure(Device, Done);
    RtlCopyMemory(copy, set, c.wTotalLength);
    Device->configurationSet = copy;
    Device->configuration = Device->nextHandle++;
    s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(Device->configuration);
    for (UCHAR i = 0; i < c.bNumInterfaces; ++i) {
        OpenInterface(Device, *entries[i].info, entries[i].alternate);
    }
    Finish(Irp, USBD_STATUS_SUCCESS);
}

void SelectInterface(CameraDevice* Device, PIRP Irp, PURB Urb, PLIST_ENTRY Done) {
    constexpr SIZE_T head = FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface);
    USHORT urbLength = Urb->UrbHeader.Length;
    if (urbLength < head + InterfaceHeader) {
        return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
    }
    _URB_SELECT_INTERFACE& s = Urb->UrbSelectInterface;
    if (Device->configuration == 0 || reinterpret_cast<ULONG_PTR>(s.ConfigurationHandle) != Device->configuration) {
        return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
    }
    Alternate alternate;
    UCHAR number = s.Interface.InterfaceNumber;
    USBD_STATUS found = FindAlternate(Device->configurationSet, number, s.Interface.AlternateSetting, &alternate);
    if (USBD_ERROR(found)) {
        return Finish(Irp, found);
    }
    if (urbLength != head + InterfaceSize(alternate.endpointCount) || !CheckInterfaceEntry(s.Interface, alternate)) {
        return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
    }
    if (alternate.endpointCount > FreePipeSlots(Device, false, number)) {
        return Finish(Irp, USBD_STATUS_INSUFFICIENT_RESOURCES);
    }
    USBD_STATUS usbd = Wire(Device, {0x01, SetInterface, s.Interface.AlternateSetting, number, 0});
    if (USBD_ERROR(usbd)) {
        return Finish(Irp, usbd);
    }
    ClosePipes(Device, false, number, Done);
    OpenInterface(Device, s.Interface, alternate);
    Finish(Irp, USBD_STATUS_SUCCESS);
}

// Abort and reset: both take a pipe handle. Only the 40-byte form: the short one belongs to stacks whose
// USBD reports an interface version below 0x101, and Wine's does not.
// Abort and reset: both take a pipe handle. Only the 40-byte form: the short one belongs to stacks whose
// USBD reports an interface version below 0x101, and Wine's does not.
void PipeRequest(CameraDevice* Device, PIRP Irp, PURB Urb, PLIST_ENTRY Done) {
    if (Urb->UrbHeader.Length != PipeUrbLength) {
        return Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
    }
    UCHAR slot = FindPipe(Device, reinterpret_cast<ULONG_PTR>(Urb->UrbPipeRequest.PipeHandle));
    if (slot == MaxPipes) {
        return Finish(Irp, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    Pipe& pipe = Device->pipes[slot];
    if (Urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // The victims join done before the abort itself, so they complete first.
        FailWaiting(Device, false, slot, USBD_STATUS_CANCELED, Done);
        Rewind(Device, slot);
        return Finish(Irp, USBD_STATUS_SUCCESS);
    }
    USBD_STATUS usbd = Wire(Device, {0x02, ClearFeature, EndpointHalt, pipe.endpoint, 0});
    if (USBD_SUCCESS(usbd)) {
        pipe.halted = FALSE;
        pipe.scheduled = FALSE;
    }
    Finish(Irp, usbd);
}

// Caller holds the lock. Checks a URB and carries out what needs no wire time; true when a transfer is
// left for the wire or the schedule.
bool AcceptUrb(CameraDevice* Device, PIRP Irp, PURB Urb, PLIST_ENTRY Done) {
    if (Urb == nullptr) {
        Finish(Irp, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return false;
    }
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (!Device->started) {
        Finish(Irp, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_READY);
        return false;
    }
    USHORT function = Urb->UrbHeader.Function;
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: SelectConfiguration(Device, Irp, Urb, Done); return false;
        case URB_FUNCTION_SELECT_INTERFACE: SelectInterface(Device, Irp, Urb, Done); return false;
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: PipeRequest(Device, Irp, Urb, Done); return false;
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (Urb->UrbHeader.Length != FrameUrbLength) {
                Finish(Irp, USBD_STATUS_INVALID_PARAMETER);
                return false;
            }
            Urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(Now(Device) / 8);
            Finish(Irp, USBD_STATUS_SUCCESS);
            return false;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return AcceptBulk(Device, Irp, Urb);
        case URB_FUNCTION_ISOCH_TRANSFER: return AcceptIso(Device, Irp, Urb);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE: return AcceptControl(Irp, Urb);
        default:
            if (VendorClassFunction(function) != nullptr) {
                return AcceptControl(Irp, Urb);
            }
            Finish(Irp, USBD_STATUS_INVALID_URB_FUNCTION);
            return false;
    }
}

// Caller holds the lock. The port requests, which need no URB.
void PortRequest(CameraDevice* Device, PIRP Irp, ULONG Code, PVOID Argument) {
    if (Code == IOCTL_INTERNAL_USB_RESET_PORT) {
        // The hub restores the configuration after the reset, so pipes and handles stay valid.
        Device->portEnabled = TRUE;
        camera::PortReset(Device->camera);
        for (Pipe& pipe : Device->pipes) {
            pipe.halted = FALSE;
            pipe.scheduled = FALSE;
        }
        return Finish(Irp, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    auto* word = static_cast<ULONG*>(Argument);
    if (word == nullptr) {
        return Finish(Irp, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
    }
    *word = USBD_PORT_CONNECTED | (Device->portEnabled ? USBD_PORT_ENABLED : 0);
    Finish(Irp, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Caller holds the lock. Carries out a request: what needs no wire time finishes, a control, bulk or
// interrupt transfer is served unless an earlier one of its pipe waits, an isochronous one waits for its
// microframes. True when it finished (what it ended first is in Done), false when it waits or, cancelled
// meanwhile, is in Done.
bool Look(CameraDevice* Device, PIRP Irp, PLIST_ENTRY Done) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PVOID argument = stack->Parameters.Others.Argument1;
    RequestState* state = StateOf(Irp);
    state->kind = Kind::Looked;
    bool transfer = false;
    switch (code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: transfer = AcceptUrb(Device, Irp, static_cast<PURB>(argument), Done); break;
        case IOCTL_INTERNAL_USB_RESET_PORT:
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: PortRequest(Device, Irp, code, argument); break;
        default: Finish(Irp, USBD_STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST); break;
    }
    bool served = !transfer ||
                  (state->kind != Kind::Scheduled && !PipeBusy(Device, state->pipe) && Serve(Device, Irp));
    Pump(Device, Done);  // the camera may have changed
    if (!served) {
        Wait(Device, Irp, &Device->waiting, Done);
    }
    return served;
}

// Caller holds the lock. Threaded: looks at the arrivals in order; those that finish go to Done after what
// they ended. One whose cancel routine is about to run is left to it.
void LookAtArrivals(CameraDevice* Device, PLIST_ENTRY Done) {
    for (PLIST_ENTRY e = Device->arrivals.Flink; e != &Device->arrivals;) {
        PIRP irp = IrpOfEntry(e);
        e = e->Flink;
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            continue;
        }
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        if (Look(Device, irp, Done)) {
            InsertTailList(Done, &irp->Tail.Overlay.ListEntry);
        }
    }
}

// Called by IoCancelIrp with the cancel spin lock held.
VOID CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* device = static_cast<CameraDevice*>(DeviceObject->DeviceExtension);
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&device->lock, &old);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    RequestState* state = StateOf(Irp);
    if (!state->finished) {
        EndEarly(device, Irp, USBD_STATUS_CANCELED);
        if (state->kind == Kind::Scheduled) {
            Rewind(device, state->pipe);
        }
    }
    InsertTailList(&done, &Irp->Tail.Overlay.ListEntry);
    Pump(device, &done);  // the next transfer of its pipe may go now
    KeReleaseSpinLock(&device->lock, old);
    CompleteList(&done);
}

// The host controller of the camera: ends scheduled transfers as their last microframe passes and, threaded,
// looks at what arrived. Waits for a kick or for the next transfer due.
VOID Scheduler(PVOID Context) {
    auto* device = static_cast<CameraDevice*>(Context);
    for (;;) {
        LIST_ENTRY done;
        InitializeListHead(&done);
        KIRQL old;
        KeAcquireSpinLock(&device->lock, &old);
        bool stopping = device->stopping;
        LookAtArrivals(device, &done);
        ULONGLONG due = ServeDue(device, &done);
        KeReleaseSpinLock(&device->lock, old);
        CompleteList(&done);
        if (stopping) {
            break;
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -LONGLONG(due - KeQueryInterruptTime());
        if (due == 0) {
            KeWaitForSingleObject(&device->kick, Executive, KernelMode, FALSE, nullptr);
        } else if (timeout.QuadPart < 0) {
            KeWaitForSingleObject(&device->kick, Executive, KernelMode, FALSE, &timeout);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

NTSTATUS InitializeCamera(CameraDevice* Device) {
    KeInitializeSpinLock(&Device->lock);
    KeInitializeEvent(&Device->kick, SynchronizationEvent, FALSE);
    InitializeListHead(&Device->waiting);
    InitializeListHead(&Device->arrivals);
    Device->camera = static_cast<camera::Camera*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(camera::Camera), PoolTag));
    if (Device->camera == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    camera::Initialize(Device->camera, camera::DefaultModel());
    Device->portEnabled = TRUE;
    Device->clockBase = KeQueryInterruptTime();
    Device->nextHandle = 0x10;
    NTSTATUS status =
        PsCreateSystemThread(&Device->scheduler, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Scheduler, Device);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(Device->camera, PoolTag);
        Device->camera = nullptr;
    }
    return status;
}

void StopCamera(CameraDevice* Device) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&Device->lock, &old);
    FailWaiting(Device, true, 0, USBD_STATUS_DEVICE_GONE, &done);
    Deconfigure(Device, &done);
    Device->started = FALSE;
    KeReleaseSpinLock(&Device->lock, old);
    CompleteList(&done);
}

void ReleaseCamera(CameraDevice* Device) {
    StopCamera(Device);
    KIRQL old;
    KeAcquireSpinLock(&Device->lock, &old);
    Device->stopping = TRUE;
    KeReleaseSpinLock(&Device->lock, old);
    KeSetEvent(&Device->kick, IO_NO_INCREMENT, FALSE);
    // Waited for by handle: referencing the new thread by its handle faults under Wine 8.
    ZwWaitForSingleObject(Device->scheduler, FALSE, nullptr);
    ZwClose(Device->scheduler);
    ExFreePoolWithTag(Device->camera, PoolTag);
    Device->camera = nullptr;
}

NTSTATUS DispatchInternalControl(CameraDevice* Device, PIRP Irp) {
    RequestState* state = StateOf(Irp);
    *state = RequestState{nullptr, 0, 0, 0, DefaultPipe, Kind::Arrived, FALSE};
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&Device->lock, &old);
    bool threaded = ThreadedCompletion();
    bool finished = false;
    if (threaded) {
        // Nothing of the URB changes before IofCallDriver returns: the scheduler looks at it.
        Wait(Device, Irp, &Device->arrivals, &done);
    } else {
        finished = Look(Device, Irp, &done);
    }
    bool kick = threaded || state->kind == Kind::Scheduled;
    KeReleaseSpinLock(&Device->lock, old);
    if (kick) {
        KeSetEvent(&Device->kick, IO_NO_INCREMENT, FALSE);
    }
    // What this request finished first (an abort's victims) completes before it.
    CompleteList(&done);
    return finished ? CompleteOwn(Irp) : STATUS_PENDING;
}
