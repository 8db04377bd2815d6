// Vendor and class requests on the default pipe, and firmware download with vendor request 0xA0.
#include "driver/control/control_handlers.h"

NTSTATUS HandleVendorRequest(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleFirmwareLoad512(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleControlRequest(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleFirmwareLoad64(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
