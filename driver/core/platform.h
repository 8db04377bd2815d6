// The driver's whole view of the system: the kit headers in the Windows build, our platform's
// headers everywhere else. The only place in the driver where the two builds differ.
#pragma once

#ifdef _WIN32
extern "C" {
#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
}
// WCHAR is wchar_t in the kit.
#define DRIVER_TEXT(s) L##s
// This kit lacks the unlocked single accesses of newer kits; the compiler's own built-ins give them.
inline BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline VOID WriteBooleanRelease(BOOLEAN volatile* Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
inline LONG ReadNoFence(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline LONG64 ReadNoFence64(LONG64 const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline BOOLEAN ReadBooleanNoFence(BOOLEAN const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteBooleanNoFence(BOOLEAN volatile* Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerNoFence(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WritePointerNoFence(PVOID volatile* Destination, PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
#else
#include "platform/kernel/wdm.h"
#include "platform/usb/usbdi.h"
// WCHAR is char16_t on our platform.
#define DRIVER_TEXT(s) u##s
#endif
