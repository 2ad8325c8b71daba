// Basic types of the Windows 9x ring-0 world, and the conversion between host
// pointers and the 32-bit linear addresses that platform records hold.
//
// On a real VxD build every pointer is a linear address and the conversions are
// plain casts. On the hosted platform the ring-0 heap, the list nodes and the
// drivers' code lie below 4 GB, so the conversion is exact; LinearOf() stops the
// machine when it is given anything that does not fit.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t BOOL;

typedef DWORD VMHANDLE;   // virtual machine handle
typedef DWORD HLIST;      // VMM list handle
typedef DWORD HIRQ;       // VPICD handle of a virtualised line
typedef DWORD HTIMEOUT;   // VMM time-out handle
typedef DWORD DEVNODE;    // configuration manager device node
typedef DWORD CONFIGRET;  // configuration manager result

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#if defined(QX_FREESTANDING)
inline DWORD LinearOf(const volatile void* p) { return (DWORD)(uintptr_t)p; }
#else
// Checked conversion: the hosted platform aborts, naming the address, when a
// pointer lies above 4 GB (a stack or host-heap object handed to the platform).
extern "C" DWORD LinearOf(const volatile void* p);
#endif

// A linear address back to a typed pointer.
template <class T>
inline T* PtrOf(DWORD linear) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(linear));
}

// Code addresses in platform records (procedure fields of descriptors and tables).
template <class F>
inline DWORD ProcAddr(F* proc) {
  return LinearOf(reinterpret_cast<const volatile void*>(proc));
}
template <class F>
inline F* ProcAt(DWORD linear) {
  return reinterpret_cast<F*>(static_cast<uintptr_t>(linear));
}
