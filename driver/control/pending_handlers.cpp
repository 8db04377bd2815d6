// Handlers whose work has not landed yet: each answers "not yet" until its real one replaces it.
#include "driver/control/control_handlers.h"

NTSTATUS HandlePipeTransfer(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleSplitTransfer(const ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
