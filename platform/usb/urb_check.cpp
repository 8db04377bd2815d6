// Looking at a request when it arrives: the URB checks a host controller driver makes (header length for
// the function, pipe handle and type, direction, buffers, isochronous packets and start frame), the
// configuration requests, the pipe requests and the port requests, and the hold that may catch it first.
#include <algorithm>

#include "platform/kernel/internal.h"
#include "platform/usb/bus_internal.h"

namespace usb::detail {
namespace {

// Limit for each pipe's MaximumTransferSize in a select request; CheckInterfaceEntry rejects
// anything above 4,194,304 bytes.
constexpr ULONG kMaxTransferSize = 4u << 20;  // what a selection may ask per pipe
// AcceptIso rejects a URB with more packets than this.
constexpr ULONG kMaxIsoPackets = 1024;         // per URB at high speed
// An injected URB fault with this function matches a URB of any function in TakeUrbFault.
constexpr USHORT kAnyFunction = 0xFFFF;

// Header lengths of the x64 URB variants.
constexpr USHORT kControlUrbLength = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT kBulkUrbLength = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT kPipeUrbLength = sizeof(_URB_PIPE_REQUEST);
// The pipe request without its trailing padding; PipeRequest accepts this length only when
// UsbdiVersion() is below 0x101.
constexpr USHORT kOldPipeUrbLength = offsetof(_URB_PIPE_REQUEST, Reserved) + sizeof(ULONG);  // unpadded, USBDI < 0x101
constexpr USHORT kFrameUrbLength = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
constexpr USHORT kSelectConfigurationMinimum = sizeof(_URB_SELECT_CONFIGURATION);
// Bytes of an interface entry before its array of pipe entries; InterfaceSize adds one pipe entry
// per endpoint.
constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
// Header lengths are compared for equality, so these sizes are pinned: a build whose structure
// layout differs stops here.
static_assert(kControlUrbLength == 136 && kBulkUrbLength == 128 && kPipeUrbLength == 40 && kOldPipeUrbLength == 36 &&
              kFrameUrbLength == 32 && kSelectConfigurationMinimum == 88);

// With 0 pipes this is just the header; each endpoint of the alternate adds one
// USBD_PIPE_INFORMATION.
constexpr size_t InterfaceSize(ULONG pipes) { return kInterfaceHeader + pipes * sizeof(USBD_PIPE_INFORMATION); }

// Standard requests the bus itself puts on the wire.
constexpr UCHAR kGetDescriptor = 6, kSetFeature = 3, kClearFeature = 1, kSetConfiguration = 9, kSetInterface = 11;
// Feature selector sent with ClearFeature to an endpoint when a pipe is reset.
constexpr USHORT kEndpointHalt = 0;

// Keeps the setup packet in history as its eight wire bytes, 16-bit fields low byte first.
void RecordSetup(SubmittedUrb& h, const camera::Setup& s) {
    // A wValue of 0x0200, for example, becomes bytes 0x00 then 0x02.
    UCHAR bytes[8] = {s.requestType,  s.request,           UCHAR(s.value),  UCHAR(s.value >> 8),
                      UCHAR(s.index), UCHAR(s.index >> 8), UCHAR(s.length), UCHAR(s.length >> 8)};
    std::copy(bytes, bytes + 8, h.setup);
}

// Caller holds pdo.lock. A standard request of the bus's own, without data, on the default pipe.
USBD_STATUS Wire(Pdo& pdo, Request& r, const camera::Setup& setup) {
    // The setup is recorded before the port is checked, so history shows what was asked even when
    // nothing went out.
    RecordSetup(HistoryOf(pdo, r), setup);
    // A disabled port fails the request without the camera model seeing it.
    if (!pdo.portEnabled) return USBD_STATUS_DEV_NOT_RESPONDING;
    // No data stage: the model gets a one-byte scratch buffer.
    UCHAR none = 0;
    // ReplyStatus turns a NAK into DEV_NOT_RESPONDING, so the bus's own requests are never
    // retried.
    return ReplyStatus(camera::Control(pdo.camera.get(), setup, &none).reply);
}

// ---------------------------------------------------------------- checking URBs

// The system address of a transfer buffer: the MDL's when there is one (it must cover length), else the
// plain buffer; length 0 needs neither. False when the URB describes too little.
bool TransferData(PVOID buffer, PMDL mdl, ULONG length, UCHAR** data) {
    *data = nullptr;
    // An MDL takes precedence over the plain buffer, and its byte count must cover the whole
    // length.
    if (mdl) {
        if (mdl->ByteCount < length) return false;
        *data = kernel::BusAddressOf(mdl);
        return true;
    }
    *data = static_cast<UCHAR*>(buffer);
    // A null buffer passes only for length 0, and then *data stays null.
    return buffer || length == 0;
}

// Bit 7 of the endpoint address set means the data flows to the host.
bool IsIn(UCHAR endpoint) { return USB_ENDPOINT_DIRECTION_IN(endpoint); }

// A handle the driver gave: never the default pipe.
Pipe* FindPipe(Pdo& pdo, USBD_PIPE_HANDLE handle) {
    // PipeOf maps handle 0 to the default pipe, so 0 is turned away here; an unknown handle also
    // gives null.
    auto key = reinterpret_cast<uintptr_t>(handle);
    return key ? PipeOf(pdo, key) : nullptr;
}

// Pairs a URB function with the bmRequestType bits it implies.
struct ControlFunction {
    USHORT function;
    UCHAR typeAndRecipient;  // bmRequestType without the direction bit
};

// Bits 5-6 give the type (0x40 vendor, 0x20 class), bits 0-1 the recipient (device, interface,
// endpoint, other).
constexpr ControlFunction kVendorClassFunctions[] = {
    {URB_FUNCTION_VENDOR_DEVICE, 0x40},  {URB_FUNCTION_VENDOR_INTERFACE, 0x41}, {URB_FUNCTION_VENDOR_ENDPOINT, 0x42},
    {URB_FUNCTION_VENDOR_OTHER, 0x43},   {URB_FUNCTION_CLASS_DEVICE, 0x20},     {URB_FUNCTION_CLASS_INTERFACE, 0x21},
    {URB_FUNCTION_CLASS_ENDPOINT, 0x22}, {URB_FUNCTION_CLASS_OTHER, 0x23},
};

// Linear search; a non-null result doubles as "this is a vendor or class function" for AcceptUrb,
// TransferLengthOf and MovesData.
const ControlFunction* VendorClassFunction(USHORT function) {
    for (const ControlFunction& f : kVendorClassFunctions)
        if (f.function == function) return &f;
    return nullptr;
}

// Descriptor request, feature request and vendor or class request: one setup packet on the default pipe.
void AcceptControl(Pdo& pdo, Request& r) {
    // Returning without Finish leaves the request unfinished, and Carry then queues it on the
    // default pipe.
    PURB urb = r.urb;
    SubmittedUrb& h = HistoryOf(pdo, r);
    // Every function handled here must carry exactly the control URB header.
    if (urb->UrbHeader.Length != kControlUrbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
    // SetFeature has no data stage: buffer, MDL and length stay empty, and the recipient is the
    // device.
    if (function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
        const _URB_CONTROL_FEATURE_REQUEST& f = urb->UrbControlFeatureRequest;
        r.setup = {0x00, kSetFeature, f.FeatureSelector, f.Index, 0};
    } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        _URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
        buffer = d.TransferBuffer;
        mdl = d.TransferBufferMDL;
        length = d.TransferBufferLength;
        h.transferFlags = USBD_TRANSFER_DIRECTION_IN;
        // wValue holds the descriptor type high and its index low: type 2 index 0 gives 0x0200.
        r.setup = {0x80, kGetDescriptor, USHORT(d.DescriptorType << 8 | d.Index), d.LanguageId, USHORT(length)};
    } else {
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
        buffer = v.TransferBuffer;
        mdl = v.TransferBufferMDL;
        length = v.TransferBufferLength;
        h.transferFlags = v.TransferFlags;
        // Only the direction comes from TransferFlags; type and recipient come from the function,
        // with the caller's reserved bits added.
        UCHAR direction = USBD_TRANSFER_DIRECTION(v.TransferFlags) ? 0x80 : 0x00;
        // VendorClassFunction is non-null here because AcceptUrb sends only vendor and class
        // functions to this branch besides the two above.
        UCHAR type = direction | VendorClassFunction(function)->typeAndRecipient | v.RequestTypeReservedBits;
        r.setup = {type, v.Request, v.Value, v.Index, USHORT(length)};
    }
    // Length and setup are recorded before validation, so a rejected request still shows what it
    // asked for.
    h.requestedLength = length;
    RecordSetup(h, r.setup);
    // wLength is 16 bits, so a longer buffer cannot be described by one setup packet.
    if (length > 0xFFFF || !TransferData(buffer, mdl, length, &r.data))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    // Kind and length are set only once all checks pass.
    r.kind = Kind::Control;
    r.length = length;
}

// Returning unfinished hands the transfer to Carry, which queues it on the pipe named by r.pipe.
void AcceptBulk(Pdo& pdo, Request& r) {
    SubmittedUrb& h = HistoryOf(pdo, r);
    // Bulk and interrupt transfers share one header, whose length must match exactly.
    if (r.urb->UrbHeader.Length != kBulkUrbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_BULK_OR_INTERRUPT_TRANSFER& b = r.urb->UrbBulkOrInterruptTransfer;
    h.transferFlags = b.TransferFlags;
    h.requestedLength = b.TransferBufferLength;
    // An isochronous or unknown handle is reported as an invalid handle, not as a bad parameter.
    Pipe* pipe = FindPipe(pdo, b.PipeHandle);
    if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt))
        return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Direction is checked against the endpoint address, not the pipe type: an IN endpoint needs
    // the IN flag, and the reverse.
    h.endpoint = pipe->endpoint;
    // MaximumTransferSize is not a limit: the stack has ignored it since Windows XP.
    if (bool(USBD_TRANSFER_DIRECTION(b.TransferFlags)) != bool(IsIn(pipe->endpoint)) ||
        !TransferData(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &r.data))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    r.kind = pipe->type == UsbdPipeTypeBulk ? Kind::Bulk : Kind::Interrupt;
    // Kept so Enqueue and Carry can find the pipe again through PipeOf.
    r.pipe = reinterpret_cast<uintptr_t>(b.PipeHandle);
    r.length = b.TransferBufferLength;
}

void AcceptIso(Pdo& pdo, Request& r) {
    SubmittedUrb& h = HistoryOf(pdo, r);
    USHORT urbLength = r.urb->UrbHeader.Length;
    constexpr size_t fixed = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    // The fixed part must be present before NumberOfPackets and the other fields are read.
    if (urbLength < fixed) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_ISOCH_TRANSFER& iso = r.urb->UrbIsochronousTransfer;
    h.transferFlags = iso.TransferFlags;
    h.requestedLength = iso.TransferBufferLength;
    ULONG count = iso.NumberOfPackets;
    // The header is exactly GET_ISO_URB_SIZE(NumberOfPackets) long, as for every other function.
    if (count < 1 || count > kMaxIsoPackets || urbLength != GET_ISO_URB_SIZE(count))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    Pipe* pipe = FindPipe(pdo, iso.PipeHandle);
    if (!pipe || pipe->type != UsbdPipeTypeIsochronous) return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    h.endpoint = pipe->endpoint;
    ULONG period = Period(*pipe);
    // Packets per frame: period 1 gives 8, period 2 gives 4, period 4 gives 2, period 8 or longer
    // gives 1; a period-2 pipe with 6 packets is rejected.
    ULONG perFrame = period >= 8 ? 1 : 8 / period;  // whole frames only
    ULONG length = iso.TransferBufferLength;
    bool valid = bool(USBD_TRANSFER_DIRECTION(iso.TransferFlags)) == bool(IsIn(pipe->endpoint)) &&
                 count % perFrame == 0 && TransferData(iso.TransferBuffer, iso.TransferBufferMDL, length, &r.data);
    // Each packet must start inside the buffer, offsets must not go down, and a packet may not
    // exceed what the endpoint moves per service interval.
    for (ULONG i = 0; valid && i < count; ++i) {
        ULONG offset = iso.IsoPacket[i].Offset;
        // A packet ends where the next one starts; the last ends at the buffer's length.
        ULONG end = i + 1 < count ? iso.IsoPacket[i + 1].Offset : length;
        valid = offset < length && end >= offset && end <= length && end - offset <= ServiceBytes(*pipe);
    }
    if (!valid) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    // A disabled port fails here, before ScheduleIso can move the pipe's next microframe.
    if (!pdo.portEnabled) return Finish(pdo, r, USBD_STATUS_DEV_NOT_RESPONDING);
    r.kind = Kind::Iso;
    r.pipe = reinterpret_cast<uintptr_t>(iso.PipeHandle);
    r.length = length;
    // Picks the start microframe and step, and advances the pipe's schedule only on success.
    USBD_STATUS start = ScheduleIso(pdo, *pipe, r);
    if (USBD_ERROR(start)) {
        // A refused start frame finishes the request at once, no longer as an isochronous
        // transfer.
        r.kind = Kind::Immediate;
        Finish(pdo, r, start);
    }
}

// ---- configuration

struct Alternate {
    // Points into the descriptor set it was found in, so it is valid only while that buffer lives.
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// Checks that a descriptor set can be walked: a configuration descriptor first, every descriptor at least
// two bytes and inside wTotalLength, interface and endpoint descriptors of their full size.
bool CheckDescriptorSet(const UCHAR* set) {
    // The set must open with a configuration descriptor of at least full size.
    if (set[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || set[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(set)->wTotalLength;
    // wTotalLength must cover at least that first descriptor.
    if (total < set[0]) return false;
    for (ULONG at = 0; at < total;) {
        // Fewer than two bytes left cannot hold a length and type: total 9 with the walk at 8
        // fails.
        if (total - at < 2) return false;
        UCHAR length = set[at];
        UCHAR type = set[at + 1];
        // A descriptor running past wTotalLength, or shorter than its own header, ends the walk as
        // invalid.
        if (length < 2 || length > total - at) return false;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
        // The walk lands exactly on total only when every length adds up to it.
        at += length;
    }
    return true;
}

// Finds an alternate setting and its bNumEndpoints endpoints in a set CheckDescriptorSet accepted.
USBD_STATUS FindAlternate(const UCHAR* set, UCHAR number, UCHAR alternate, Alternate* out) {
    // The walk steps by each bLength, which CheckDescriptorSet guaranteed to be at least 2 and
    // inside wTotalLength.
    ULONG total = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(set)->wTotalLength;
    *out = {};
    for (ULONG at = 0; at < total; at += set[at]) {
        UCHAR type = set[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Any interface descriptor after the match ends the search, another alternate of the
            // same interface included.
            if (out->descriptor) break;  // the next interface: the endpoints of ours are over
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(set + at);
            if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate) out->descriptor = d;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && out->descriptor &&
                   out->endpoints.size() < out->descriptor->bNumEndpoints) {
            // Class-specific and other descriptors in between are skipped, and endpoints past
            // bNumEndpoints are ignored.
            out->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(set + at));
        }
    }
    if (!out->descriptor) return USBD_STATUS_INTERFACE_NOT_FOUND;
    // The interface declared more endpoints than follow it before the next interface.
    if (out->endpoints.size() < out->descriptor->bNumEndpoints) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return USBD_STATUS_SUCCESS;
}

// Checks one interface entry of a select against its alternate: its Length and the sizes asked for.
bool CheckInterfaceEntry(const USBD_INTERFACE_INFORMATION& info, const Alternate& alternate, SubmittedUrb& h) {
    // The entry must be sized for exactly this alternate's endpoint count.
    ULONG pipes = alternate.endpoints.size();
    if (info.Length != InterfaceSize(pipes)) return false;
    for (ULONG i = 0; i < pipes; ++i) {
        // Each size is recorded before it is checked, so history shows the value that failed.
        h.maximumTransferSizes.push_back(info.Pipes[i].MaximumTransferSize);
        if (info.Pipes[i].MaximumTransferSize > kMaxTransferSize) return false;
    }
    return true;
}

// Caller holds pdo.lock. Opens the pipes of an alternate and fills its interface entry.
void OpenInterface(Pdo& pdo, USBD_INTERFACE_INFORMATION& info, const Alternate& alternate) {
    const USB_INTERFACE_DESCRIPTOR& d = *alternate.descriptor;
    // One counter serves configuration, interface and pipe handles, so a fresh select never reuses
    // a handle and old pipe handles stop resolving.
    uintptr_t interfaceHandle = pdo.nextHandle++;
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(interfaceHandle);
    info.Class = d.bInterfaceClass;
    info.SubClass = d.bInterfaceSubClass;
    info.Protocol = d.bInterfaceProtocol;
    info.NumberOfPipes = alternate.endpoints.size();
    // The caller's entry is written in place; CheckInterfaceEntry made sure it holds this many
    // pipe entries.
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = *alternate.endpoints[i];
        USBD_PIPE_INFORMATION& p = info.Pipes[i];
        uintptr_t handle = pdo.nextHandle++;
        // operator[] creates a default Pipe under the new handle.
        Pipe& pipe = pdo.pipes[handle];
        pipe.endpoint = e.bEndpointAddress;
        // The low two bits of bmAttributes give the transfer type.
        pipe.type = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe.maxPacketSize = e.wMaxPacketSize;
        pipe.interval = e.bInterval;
        pipe.interfaceNumber = d.bInterfaceNumber;
        p.MaximumPacketSize = pipe.maxPacketSize;
        p.EndpointAddress = pipe.endpoint;
        p.Interval = pipe.interval;
        p.PipeType = pipe.type;
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
    }
}

// Closes the pipes that match; what waits on them completes CANCELED.
template <typename Match>
void ClosePipes(Pdo& pdo, Match match, Batch& done) {
    // Erasing returns the next iterator, so the walk goes on over the pipes that remain.
    for (auto it = pdo.pipes.begin(); it != pdo.pipes.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        // Queued requests are finished CANCELED and moved to done before their pipe is erased.
        FailPipe(pdo, it->second, USBD_STATUS_CANCELED, done);
        it = pdo.pipes.erase(it);
    }
}


void SelectConfiguration(Pdo& pdo, Request& r, Batch& done) {
    PURB urb = r.urb;
    SubmittedUrb& h = HistoryOf(pdo, r);
    USHORT urbLength = urb->UrbHeader.Length;
    // The header must at least reach the interface entries for ConfigurationDescriptor to be read.
    if (urbLength < offsetof(_URB_SELECT_CONFIGURATION, Interface))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    // Without a configuration the request is the whole structure; with one, it ends after its interface
    // entries, which may be shorter than the structure's single entry of one pipe.
    if (!s.ConfigurationDescriptor) {
        // A null descriptor unconfigures: SetConfiguration 0 goes out, pipes close whatever the
        // device answers, and the request takes the device's status.
        if (urbLength < kSelectConfigurationMinimum) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        USBD_STATUS usbd = Wire(pdo, r, {0x00, kSetConfiguration, 0, 0, 0});
        Deconfigure(pdo, done);
        return Finish(pdo, r, usbd);
    }
    const auto* set = reinterpret_cast<const UCHAR*>(s.ConfigurationDescriptor);
    // The set is walked before anything trusts its lengths.
    if (!CheckDescriptorSet(set)) return Finish(pdo, r, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    const USB_CONFIGURATION_DESCRIPTOR& c = *s.ConfigurationDescriptor;
    // One interface entry per interface of the configuration, back to back after the handle.
    std::vector<std::pair<USBD_INTERFACE_INFORMATION*, Alternate>> entries;
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // One entry per bNumInterfaces; each is bounds-checked first for its header, then for its own
    // Length.
    for (UCHAR i = 0; i < c.bNumInterfaces; ++i) {
        if (at + kInterfaceHeader > urbLength) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(urb) + at);
        Alternate alternate;
        USBD_STATUS found = FindAlternate(set, info->InterfaceNumber, info->AlternateSetting, &alternate);
        // A missing interface or a short endpoint list fails the whole select with FindAlternate's
        // status.
        if (USBD_ERROR(found)) return Finish(pdo, r, found);
        if (at + info->Length > urbLength || !CheckInterfaceEntry(*info, alternate, h))
            return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
        entries.emplace_back(info, std::move(alternate));
        at += info->Length;
    }
    // SetConfiguration, then SetInterface for each entry with a nonzero alternate; after the first
    // failure the remaining ones are skipped.
    USBD_STATUS usbd = Wire(pdo, r, {0x00, kSetConfiguration, c.bConfigurationValue, 0, 0});
    for (auto& [info, alternate] : entries)
        if (USBD_SUCCESS(usbd) && info->AlternateSetting != 0)
            usbd = Wire(pdo, r, {0x01, kSetInterface, info->AlternateSetting, info->InterfaceNumber, 0});
    // On a wire failure the old configuration and its pipes stay as they were.
    if (USBD_ERROR(usbd)) return Finish(pdo, r, usbd);
    // Old pipes close only once the device accepted the new configuration; their queued requests
    // complete CANCELED.
    Deconfigure(pdo, done);
    pdo.configuration = pdo.nextHandle++;
    // A private copy, so SelectInterface can search it after the driver frees its descriptor.
    pdo.configurationSet.assign(set, set + c.wTotalLength);
    s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(pdo.configuration);
    for (auto& [info, alternate] : entries) OpenInterface(pdo, *info, alternate);
    Finish(pdo, r, USBD_STATUS_SUCCESS);
}

void SelectInterface(Pdo& pdo, Request& r, Batch& done) {
    PURB urb = r.urb;
    SubmittedUrb& h = HistoryOf(pdo, r);
    constexpr size_t head = offsetof(_URB_SELECT_INTERFACE, Interface);
    USHORT urbLength = urb->UrbHeader.Length;
    // The header must reach the fixed part of the interface entry before its number and alternate
    // are read.
    if (urbLength < head + kInterfaceHeader) return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
    // A zero configuration, meaning none selected, never matches, since a handle from the counter
    // is never 0.
    if (!pdo.configuration || reinterpret_cast<uintptr_t>(s.ConfigurationHandle) != pdo.configuration)
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    Alternate alternate;
    USBD_STATUS found = FindAlternate(pdo.configurationSet.data(), s.Interface.InterfaceNumber,
                                      s.Interface.AlternateSetting, &alternate);
    if (USBD_ERROR(found)) return Finish(pdo, r, found);
    // The request must be exactly as long as an entry with this alternate's pipe count.
    if (urbLength != head + InterfaceSize(alternate.endpoints.size()) ||
        !CheckInterfaceEntry(s.Interface, alternate, h))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    UCHAR number = s.Interface.InterfaceNumber;
    // SetInterface goes out even for alternate 0; on failure the interface's old pipes stay open.
    USBD_STATUS usbd = Wire(pdo, r, {0x01, kSetInterface, s.Interface.AlternateSetting, number, 0});
    if (USBD_ERROR(usbd)) return Finish(pdo, r, usbd);
    // Only this interface's pipes close; their queued requests complete CANCELED into done.
    ClosePipes(pdo, [&](const Pipe& p) { return p.interfaceNumber == number; }, done);
    OpenInterface(pdo, s.Interface, alternate);
    Finish(pdo, r, USBD_STATUS_SUCCESS);
}

// Abort and reset: both take a pipe handle.
void PipeRequest(Pdo& pdo, Request& r, Batch& done) {
    USHORT urbLength = r.urb->UrbHeader.Length;
    // Accepts the padded header, or the unpadded one only for an older USBDI version.
    if (urbLength != kPipeUrbLength && !(urbLength == kOldPipeUrbLength && UsbdiVersion() < 0x101))
        return Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
    USBD_PIPE_HANDLE handle = r.urb->UrbPipeRequest.PipeHandle;
    Pipe* pipe = FindPipe(pdo, handle);
    if (!pipe) return Finish(pdo, r, USBD_STATUS_INVALID_PIPE_HANDLE);
    HistoryOf(pdo, r).endpoint = pipe->endpoint;
    // An abort never goes on the wire.
    if (r.urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // The victims go before the abort itself, so they complete first.
        FailPipe(pdo, *pipe, USBD_STATUS_CANCELED, done);
        return Finish(pdo, r, USBD_STATUS_SUCCESS);
    }
    // Reset sends ClearFeature(ENDPOINT_HALT) to the endpoint recipient, with wIndex the endpoint
    // address.
    USBD_STATUS usbd = Wire(pdo, r, {0x02, kClearFeature, kEndpointHalt, pipe->endpoint, 0});
    // Queued requests stay queued; with scheduled cleared, the next ASAP isochronous transfer
    // starts at the next frame.
    if (USBD_SUCCESS(usbd)) {
        pipe->halted = false;
        pipe->scheduled = false;
    }
    Finish(pdo, r, usbd);
}

// Each matching fault counts down; the URB that brings one to zero takes it, so remaining 3 fails
// the third matching URB.
bool TakeUrbFault(Pdo& pdo, USHORT function, UrbFault* fault) {
    for (auto it = pdo.urbFaults.begin(); it != pdo.urbFaults.end(); ++it) {
        if (it->function != kAnyFunction && it->function != function) continue;
        // A fault still counting lets the next matching entry be looked at and counted down for
        // the same URB.
        if (--it->remaining > 0) continue;
        *fault = *it;
        // A fault fires once and is removed; later entries are not counted for this URB.
        pdo.urbFaults.erase(it);
        return true;
    }
    return false;
}

// The URB's TransferBufferLength when its function moves data and its header is long enough to hold it.
ULONG* TransferLengthOf(PURB urb) {
    // All four variants keep TransferBufferLength at one offset, so a single pointer serves every
    // function that moves data.
    static_assert(offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbIsochronousTransfer.TransferBufferLength) &&
                  offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbControlDescriptorRequest.TransferBufferLength) &&
                  offsetof(URB, UrbBulkOrInterruptTransfer.TransferBufferLength) ==
                      offsetof(URB, UrbControlVendorClassRequest.TransferBufferLength));
    USHORT function = urb->UrbHeader.Function;
    USHORT length = urb->UrbHeader.Length;
    // Isochronous needs only its fixed part; bulk and control must have exactly their header
    // length.
    bool moves = (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && length == kBulkUrbLength) ||
                 (function == URB_FUNCTION_ISOCH_TRANSFER && length >= offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) ||
                 ((function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || VendorClassFunction(function)) &&
                  length == kControlUrbLength);
    return moves ? &urb->UrbBulkOrInterruptTransfer.TransferBufferLength : nullptr;
}

// Functions that, once valid, go to a pipe queue; they skip the hold at arrival and get Carry's
// hold check before Enqueue.
bool MovesData(USHORT function) {
    return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_ISOCH_TRANSFER ||
           function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ||
           VendorClassFunction(function);
}

// The endpoint a pipe request names, for a hold to match; 0 when it names none it can read.
UCHAR PipeRequestEndpoint(Pdo& pdo, PURB urb) {
    // The handle cannot be read from a header shorter than the unpadded pipe request.
    if (urb->UrbHeader.Length < kOldPipeUrbLength) return 0;
    Pipe* pipe = FindPipe(pdo, urb->UrbPipeRequest.PipeHandle);
    return pipe ? pipe->endpoint : 0;
}

// Checks a URB and carries out what needs no wire time; a checked transfer is left for the schedule.
// False when a hold caught the request before it was carried out (requests of no transfer only).
bool AcceptUrb(Pdo& pdo, Request& r, Batch& done, bool mayHold) {
    PURB urb = r.urb;
    // No URB to put a status in: only the IRP status reports the failure.
    if (!urb) {
        Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return true;
    }
    // Finish writes history's actualLength only when this pointer is set.
    r.transferLength = TransferLengthOf(urb);  // a failure reports no bytes moved
    SubmittedUrb& h = HistoryOf(pdo, r);
    USHORT function = urb->UrbHeader.Function;
    h.function = function;
    h.headerLength = urb->UrbHeader.Length;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    bool pipeRequest = function == URB_FUNCTION_ABORT_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // The hold comes before the started and present checks, so a held request is judged on those
    // only when ArriveReleased carries it again.
    if (mayHold && !MovesData(function) &&
        CatchHold(pdo, r, function, pipeRequest ? PipeRequestEndpoint(pdo, urb) : 0))
        return false;
    // Before a start, the IRP fails DEVICE_NOT_READY rather than with the status mapped from
    // DEVICE_GONE.
    if (!pdo.started) {
        Finish(pdo, r, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_READY);
        return true;
    }
    if (!pdo.present) {
        Finish(pdo, r, USBD_STATUS_DEVICE_GONE);
        return true;
    }
    UrbFault fault;
    // Faults are consumed only by URBs that reach a started, present device.
    if (TakeUrbFault(pdo, function, &fault)) {
        Finish(pdo, r, fault.usbdStatus, fault.irpStatus);
        return true;
    }
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: SelectConfiguration(pdo, r, done); break;
        case URB_FUNCTION_SELECT_INTERFACE: SelectInterface(pdo, r, done); break;
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: PipeRequest(pdo, r, done); break;
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (urb->UrbHeader.Length != kFrameUrbLength) {
                Finish(pdo, r, USBD_STATUS_INVALID_PARAMETER);
                break;
            }
            // The clock counts microframes; the frame number is that count divided by 8.
            urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame(pdo);
            Finish(pdo, r, USBD_STATUS_SUCCESS);
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: AcceptBulk(pdo, r); break;
        case URB_FUNCTION_ISOCH_TRANSFER: AcceptIso(pdo, r); break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE: AcceptControl(pdo, r); break;
        default:
            if (VendorClassFunction(function))
                AcceptControl(pdo, r);
            else
                Finish(pdo, r, USBD_STATUS_INVALID_URB_FUNCTION);
            break;
    }
    return true;
}

void ResetPort(Pdo& pdo, Request& r) {
    // With no device the port reset fails on the IRP status alone, the URB status staying success.
    if (!pdo.present) return Finish(pdo, r, USBD_STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE);
    // The hub restores the configuration after the reset, so pipes and handles stay valid.
    pdo.portEnabled = true;
    // Halts and isochronous schedules clear on every pipe, but queues are kept.
    camera::PortReset(pdo.camera.get());
    for (auto& [handle, pipe] : pdo.pipes) pipe.halted = pipe.scheduled = false;
    // Blocked pipes may be tried again after the reset.
    Unblock(pdo);
    Finish(pdo, r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

void PortStatus(Pdo& pdo, Request& r) {
    auto* word = static_cast<ULONG*>(r.argument);
    // Nothing to write into: the request fails on its IRP status.
    if (!word) return Finish(pdo, r, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
    *word = pdo.present ? USBD_PORT_CONNECTED | (pdo.portEnabled ? USBD_PORT_ENABLED : 0) : 0;
    Finish(pdo, r, USBD_STATUS_SUCCESS, pdo.present ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
}

// As a USB hub fills them for its ports; the function driver decides on SurpriseRemovalOK.
NTSTATUS FillCapabilities(const Pdo& pdo, PDEVICE_CAPABILITIES caps) {
    // Only version 1 of the structure, at least its full size, is filled.
    if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) return STATUS_UNSUCCESSFUL;
    caps->DeviceD1 = 1;
    caps->DeviceD2 = 1;
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 0;
    // A unique ID is claimed only when the model has a serial-number string index.
    caps->UniqueID = pdo.camera->model.serialIndex != 0;
    caps->Address = pdo.port;
    caps->UINumber = pdo.port;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every sleeping state and hibernation maps the device to D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return STATUS_SUCCESS;
}

// Plug-and-play and power requests of the PDO, answered at once. Removal fails what waits first.
void AnswerPnp(Pdo& pdo, Request& r, Batch& done) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(r.irp);
    UCHAR minor = stack->MinorFunction;
    NTSTATUS status = r.irp->IoStatus.Status;  // minor codes we do not handle keep what the sender put there
    // An injected fault replaces one handling of that minor code and is then removed; a faulted
    // START leaves started false.
    if (auto fault = pdo.pnpFaults.find(minor); fault != pdo.pnpFaults.end()) {
        status = fault->second;
        pdo.pnpFaults.erase(fault);
    } else {
        switch (minor) {
            case IRP_MN_START_DEVICE:
                pdo.started = true;
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_REMOVE_DEVICE:
                // Queued and held requests complete DEVICE_GONE before the pipes close, so
                // Deconfigure finds nothing left to cancel.
                FailAll(pdo, USBD_STATUS_DEVICE_GONE, done);
                Deconfigure(pdo, done);
                pdo.started = false;
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_QUERY_REMOVE_DEVICE:
            case IRP_MN_CANCEL_REMOVE_DEVICE:
            case IRP_MN_QUERY_STOP_DEVICE:
            case IRP_MN_CANCEL_STOP_DEVICE:
            case IRP_MN_STOP_DEVICE:
            case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
            case IRP_MN_QUERY_CAPABILITIES:
                status = FillCapabilities(pdo, stack->Parameters.DeviceCapabilities.Capabilities);
                break;
            default: break;
        }
    }
    r.status = status;
    // Information passes through from whatever the IRP already carried.
    r.information = r.irp->IoStatus.Information;
    r.finished = true;
}

void AnswerPower(Pdo& pdo, Request& r) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(r.irp);
    NTSTATUS status = r.irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            // Only a device power state is recorded; a system power change succeeds without
            // changing anything.
            if (stack->Parameters.Power.Type == DevicePowerState) pdo.power = stack->Parameters.Power.State.DeviceState;
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER: status = STATUS_SUCCESS; break;
        case IRP_MN_WAIT_WAKE: status = STATUS_NOT_SUPPORTED; break;
        default: break;
    }
    r.status = status;
    r.information = r.irp->IoStatus.Information;
    r.finished = true;
}

void Carry(Pdo& pdo, RequestPtr r, Batch& done, bool mayHold) {
    Request& q = *r;
    // Requests finished while handling this one (aborted, or closed by a select) are counted from
    // here.
    size_t victims = done.size();
    if (q.major == IRP_MJ_PNP) {
        AnswerPnp(pdo, q, done);
    } else if (q.major == IRP_MJ_POWER) {
        AnswerPower(pdo, q);
    } else {
        switch (q.code) {
            case IOCTL_INTERNAL_USB_SUBMIT_URB:
                q.urb = static_cast<PURB>(q.argument);
                if (!AcceptUrb(pdo, q, done, mayHold)) {
                    // A held request is parked unfinished; ArriveReleased later carries it again
                    // without the hold.
                    pdo.held.push_back(std::move(r));
                    return;
                }
                break;
            case IOCTL_INTERNAL_USB_RESET_PORT: ResetPort(pdo, q); break;
            case IOCTL_INTERNAL_USB_GET_PORT_STATUS: PortStatus(pdo, q); break;
            default: Finish(pdo, q, USBD_STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST); break;
        }
    }
    if (q.finished) {
        // Lets the receiver of done know this request finished others along with itself.
        q.endsOthers = done.size() > victims;
        done.push_back(std::move(r));
        return;
    }
    // The result is not used: the request is queued either way, and Servable does not serve a
    // queue whose front has held set.
    if (mayHold) CatchHold(pdo, q, q.urb->UrbHeader.Function, PipeOf(pdo, q.pipe)->endpoint);
    Enqueue(pdo, std::move(r));
}

}  // namespace

void Deconfigure(Pdo& pdo, Batch& done) {
    // Only pipes opened by a select close; the default pipe is not among them.
    ClosePipes(pdo, [](const Pipe&) { return true; }, done);
    pdo.configuration = 0;
    pdo.configurationSet.clear();
}

// First arrival: a hold may catch it.
void Arrive(Pdo& pdo, RequestPtr r, Batch& done) { Carry(pdo, std::move(r), done, true); }

// After a hold ends: carried the same way, but no hold can catch it again.
void ArriveReleased(Pdo& pdo, RequestPtr r, Batch& done) { Carry(pdo, std::move(r), done, false); }

SubmittedUrb& HistoryOf(Pdo& pdo, const Request& r) {
    // An entry already pushed out of the bounded history writes into the shared dropped record
    // instead.
    if (r.history < pdo.historyBase) return pdo.dropped;
    return pdo.history[r.history - pdo.historyBase];
}

uint64_t Record(Pdo& pdo, ULONG code) {
    // When full, the oldest entry goes and the base moves up, so indices stay absolute: base 0
    // full at the limit, the next record returns the limit itself.
    if (pdo.history.size() == kHistoryLimit) {
        pdo.history.pop_front();
        ++pdo.historyBase;
    }
    pdo.history.push_back(SubmittedUrb{code, 0, 0, 0, 0, 0, 0, {}, {}, USBD_STATUS_PENDING, STATUS_PENDING});
    return pdo.historyBase + pdo.history.size() - 1;
}

Pipe* PipeOf(Pdo& pdo, uintptr_t handle) {
    // Handle 0 always names the default pipe, which is not kept in pipes.
    if (handle == 0) return &pdo.defaultPipe;
    auto it = pdo.pipes.find(handle);
    return it == pdo.pipes.end() ? nullptr : &it->second;
}

}  // namespace usb::detail
