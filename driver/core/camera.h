// What the driver assumes of the camera: which pipe of its first interface does what, and the
// transfer sizes the pipes are configured with.
#pragma once

#include "driver/core/platform.h"

// Pipe indexes into the pipe table, in endpoint-descriptor order.
constexpr ULONG CommandPipeIndex = 0;
constexpr ULONG ImagePipeIndex = 2;

// The trigger command: a packet of this size on the command pipe whose byte 0 arms the camera, then
// starts the image once the image read is on its way.
constexpr ULONG TriggerPacketSize = 64;
constexpr UCHAR TriggerArm = 2;
constexpr UCHAR TriggerStart = 3;

// Largest transfer of the image pipe (a whole frame in one URB) and of every other pipe.
constexpr ULONG ImagePipeTransferSize = 0x3FFFFF;
constexpr ULONG OtherPipeTransferSize = 1024;
