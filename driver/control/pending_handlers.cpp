// Handlers whose work has not landed yet: each answers "not yet" until its real one replaces it.
#include "driver/control/control_handlers.h"

NTSTATUS HandleIsoTransfer(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleIsoStreamStart(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleIsoStreamStop(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleIsoStreamRead(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
