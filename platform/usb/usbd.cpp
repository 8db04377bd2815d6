// The USBD library routines a client driver links against: interface version, descriptor parsing and the
// select-configuration request builder. They trust nothing in a descriptor set beyond wTotalLength.
#include <atomic>

#include "platform/usb/bus.h"
#include "platform/usb/usbdi.h"

namespace {

constexpr ULONG kDefaultUsbdiVersion = 0x600;
constexpr ULONG kSupportedUsbVersion = 0x200;  // BCD 2.00: high speed

// What a pipe may move per transfer until its driver says otherwise: one page, as the older kits define
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
constexpr ULONG kDefaultMaximumTransferSize = PAGE_SIZE;

std::atomic<ULONG> usbdiVersion{kDefaultUsbdiVersion};

}  // namespace

namespace usb {

void SetUsbdiVersion(ULONG version) { usbdiVersion = version; }

ULONG UsbdiVersion() { return usbdiVersion; }

}  // namespace usb

extern "C" {

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (!VersionInformation) return;
    VersionInformation->USBDI_Version = usb::UsbdiVersion();
    VersionInformation->Supported_USB_Version = kSupportedUsbVersion;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (!ConfigurationDescriptor) return nullptr;
    auto* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = begin + ConfigurationDescriptor->wTotalLength;
    auto* p = static_cast<const UCHAR*>(StartPosition);
    if (p < begin || p >= end) return nullptr;
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    // Each step needs the two-byte common header and then the whole descriptor inside the set; a zero
    // length would never advance, so it ends the walk like a descriptor running past the end.
    while (end - p >= 2) {
        UCHAR length = p[0];
        if (length == 0 || length > end - p) return nullptr;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && static_cast<size_t>(length) >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* found = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            if (matches(InterfaceNumber, found->bInterfaceNumber) &&
                matches(AlternateSetting, found->bAlternateSetting) &&
                matches(InterfaceClass, found->bInterfaceClass) &&
                matches(InterfaceSubClass, found->bInterfaceSubClass) &&
                matches(InterfaceProtocol, found->bInterfaceProtocol))
                return const_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        }
        p += length;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
    // The interface records follow the fixed part of the URB back to back, each sized by its endpoints.
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    if (size > 0xFFFF) return nullptr;  // Hdr.Length could not say it

    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, size));
    if (!urb) return nullptr;
    __builtin_memset(urb, 0, size);  // pipe flags, handles and whatever the stack fills in start at 0
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);

    auto* next = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        const USB_INTERFACE_DESCRIPTOR& descriptor = *entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(next);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor.bNumEndpoints));
        info->InterfaceNumber = descriptor.bInterfaceNumber;
        info->AlternateSetting = descriptor.bAlternateSetting;
        info->NumberOfPipes = descriptor.bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // as many as the endpoints, past the declared one
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) pipes[i].MaximumTransferSize = kDefaultMaximumTransferSize;
        entry->Interface = info;
        next += info->Length;
    }
    return urb;
}

}  // extern "C"
