// The platform services of platform/, as the drivers call them. Each one is a
// sync point of the current platform (see platform.h) and then forwards to the
// component that implements it.
#include <cstdarg>
#include <cstring>

#include "platform/platform.h"
#include "sim/win9x/platform.h"

using qx::sim::fatal;
using qx::sim::win9x::Platform;
using qx::sim::win9x::Service;

namespace {
// Enters a service: the clock moves by the cost of a call, due events run and
// due interrupts are taken.
Platform& enter(const char* who) {
  Platform& p = Platform::current(who);
  p.sync(p.settings().callCost);
  return p;
}
constexpr DWORD kIF = 0x200;    // EFLAGS interrupt flag
constexpr DWORD kBit1 = 0x002;  // EFLAGS bit 1 always reads 1
}  // namespace

extern "C" {

DWORD LinearOf(const volatile void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a > 0xFFFF'FFFFull)
    fatal("LinearOf: %p lies above 4 GB and has no 32-bit linear address (a stack or host-heap object handed to "
          "the platform?)",
          const_cast<const void*>(p));
  return static_cast<DWORD>(a);
}

// --- interrupt flag ---------------------------------------------------------------

DWORD _Save_Flags_And_Cli(void) {
  Platform& p = Platform::current(__func__);
  p.sync(0);  // an interrupt may still come in before the cli
  return (p.cpu().disable() ? kIF : 0) | kBit1;
}

void _Restore_Flags(DWORD flags) {
  Platform& p = Platform::current(__func__);
  p.cpu().restore(flags & kIF);
  p.sync(0);  // a pending interrupt comes in right after interrupts are enabled again
}

void _Sti(void) {
  Platform& p = Platform::current(__func__);
  p.cpu().enable();
  p.sync(0);
}

// One instruction: no interrupt can come between its read and its write, and
// it is no point at which one is taken.
DWORD _Locked_Exchange(volatile DWORD* cell, DWORD value) {
  return __atomic_exchange_n(cell, value, __ATOMIC_SEQ_CST);
}

// --- registers --------------------------------------------------------------------

BYTE _Reg_Read_Byte(DWORD linear) { return Platform::current(__func__).readRegister(linear); }
void _Reg_Write_Byte(DWORD linear, BYTE value) { Platform::current(__func__).writeRegister(linear, value); }

// --- VMM ------------------------------------------------------------------------------

VMHANDLE Get_Sys_VM_Handle(void) {
  enter(__func__);
  return qx::sim::win9x::Vmm::kSysVm;
}

HLIST List_Create(DWORD flags, DWORD nodeSize) { return enter(__func__).vmm().listCreate(flags, nodeSize); }
void* List_Allocate(HLIST list) { return enter(__func__).vmm().listAllocate(list); }
void List_Attach(HLIST list, void* node) { enter(__func__).vmm().listAttach(list, node); }
void* List_Get_First(HLIST list) { return enter(__func__).vmm().listGetFirst(list); }
void* List_Get_Next(HLIST list, void* node) { return enter(__func__).vmm().listGetNext(list, node); }
void List_Remove(HLIST list, void* node) { enter(__func__).vmm().listRemove(list, node); }
void List_Deallocate(HLIST list, void* node) { enter(__func__).vmm().listDeallocate(list, node); }
void* List_Remove_First(HLIST list) { return enter(__func__).vmm().listRemoveFirst(list); }
void List_Destroy(HLIST list) { enter(__func__).vmm().listDestroy(list); }

void* _HeapAllocate(DWORD size, DWORD flags) { return enter(__func__).vmm().heapAllocate(size, flags); }
void* _HeapReAllocate(void* block, DWORD size, DWORD flags) {
  return enter(__func__).vmm().heapReAllocate(block, size, flags);
}
DWORD _HeapFree(void* block, DWORD) { return enter(__func__).vmm().heapFree(block); }

DWORD _MapPhysToLinear(DWORD physAddr, DWORD length, DWORD) {
  Platform& p = enter(__func__);
  if (p.faults().failing(Service::MapPhysToLinear)) return 0xFFFF'FFFF;
  const DWORD linear = p.mmio().map(physAddr, length);
  return linear ? linear : 0xFFFF'FFFF;
}

DWORD Get_System_Time(void) { return static_cast<DWORD>(enter(__func__).now() / qx::sim::kMilli); }
// The port driver stamps its contention activity with this at every port it
// services, which makes it the most frequent service after the register
// accesses: entered inline.
//
// The VMM updates this reading in the timer interrupt, so while the processor
// takes no interrupts it stays at the moment the flag was cleared. A loop
// that waits for it to move with interrupts disabled never ends on the real
// machine; a second of that stops this one.
DWORD Get_Last_Updated_System_Time(void) {
  Platform& p = Platform::current(__func__);
  p.sync(p.settings().callCost);
  if (p.cpu().interruptsEnabled()) return static_cast<DWORD>(p.now() / qx::sim::kMilli);
  const qx::sim::Nanos cleared = p.cpu().clearedAt();
  if (p.now() - cleared > qx::sim::kSecond)
    fatal("Get_Last_Updated_System_Time: asked again after %llu ms with interrupts disabled; the timer interrupt "
          "that updates it cannot come, so a wait bounded by it never ends",
          static_cast<unsigned long long>((p.now() - cleared) / qx::sim::kMilli));
  return p.cpu().clearedAtMilli();
}

HTIMEOUT Set_Global_Time_Out(DWORD milliseconds, TIMEOUT_PROC proc, DWORD refData) {
  Platform& p = enter(__func__);
  if (p.faults().failing(Service::SetGlobalTimeOut)) return 0;
  return p.vmm().setTimeOut(milliseconds, proc, refData);
}
void Cancel_Time_Out(HTIMEOUT handle) { enter(__func__).vmm().cancelTimeOut(handle); }

// Gives up the processor: only driver code that runs for a caller can. An
// interrupt handler or a time-out procedure that sleeps stops the machine
// rather than have time simply pass while it holds the processor.
void Time_Slice_Sleep(DWORD milliseconds) {
  Platform& p = enter(__func__);
  if (p.inInterrupt())
    fatal("Time_Slice_Sleep: called from %s, which cannot give up the processor",
          p.inTimeOut() ? "a time-out procedure" : "an interrupt handler");
  p.advanceBy(qx::sim::Nanos{milliseconds} * qx::sim::kMilli);
}

DWORD _lstrlen(const char* s) {
  enter(__func__);
  return s ? static_cast<DWORD>(std::strlen(s)) : 0;
}

char* _lstrcpyn(char* dst, const char* src, DWORD size) {
  enter(__func__);
  if (!dst || size == 0) return dst;
  DWORD i = 0;
  if (src)
    for (; i + 1 < size && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// %d %u %x %X %s %c and %%, each with an optional '0' flag and width; an 'l'
// size prefix is accepted and changes nothing (every integer is 32 bits).
DWORD _Sprintf(char* buffer, const char* format, ...) {
  enter(__func__);
  va_list ap;
  va_start(ap, format);
  DWORD n = 0;
  auto put = [&](char c) { buffer[n++] = c; };
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      put(*f);
      continue;
    }
    ++f;
    bool zero = false;
    if (*f == '0') zero = true, ++f;
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
    while (*f == 'l') ++f;
    char digits[16];
    unsigned len = 0;
    bool negative = false;
    const char* text = nullptr;
    switch (*f) {
      case 'd': {
        const LONG v = va_arg(ap, LONG);
        negative = v < 0;
        DWORD m = negative ? 0u - static_cast<DWORD>(v) : static_cast<DWORD>(v);
        do digits[len++] = static_cast<char>('0' + m % 10); while (m /= 10);
        break;
      }
      case 'u': {
        DWORD m = va_arg(ap, DWORD);
        do digits[len++] = static_cast<char>('0' + m % 10); while (m /= 10);
        break;
      }
      case 'x':
      case 'X': {
        const char* hex = *f == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        DWORD m = va_arg(ap, DWORD);
        do digits[len++] = hex[m & 15]; while (m >>= 4);
        break;
      }
      case 's':
        text = va_arg(ap, const char*);
        if (!text) text = "(null)";
        break;
      case 'c':
        digits[len++] = static_cast<char>(va_arg(ap, int));
        break;
      case '%':
        digits[len++] = '%';
        break;
      case 0:
        --f;  // a lone '%' at the end
        continue;
      default:
        fatal("_Sprintf: unsupported conversion %%%c in \"%s\"", *f, format);
    }
    if (text) {
      const unsigned tl = static_cast<unsigned>(std::strlen(text));
      for (unsigned i = tl; i < width; ++i) put(' ');
      for (unsigned i = 0; i < tl; ++i) put(text[i]);
      continue;
    }
    const unsigned total = len + (negative ? 1 : 0);
    if (!zero)
      for (unsigned i = total; i < width; ++i) put(' ');
    if (negative) put('-');
    if (zero)
      for (unsigned i = total; i < width; ++i) put('0');
    while (len) put(digits[--len]);
  }
  buffer[n] = 0;
  va_end(ap);
  return n;
}

// --- VPICD -------------------------------------------------------------------------------

HIRQ VPICD_Virtualize_IRQ(const VPICD_IRQ_Descriptor* d) {
  Platform& p = enter(__func__);
  if (!d) fatal("VPICD_Virtualize_IRQ: no descriptor");
  return p.vpicd().virtualize(*d);
}
void VPICD_Phys_EOI(HIRQ irq) { enter(__func__).vpicd().eoi(irq); }
void VPICD_Physically_Mask(HIRQ irq) { enter(__func__).vpicd().mask(irq); }
void VPICD_Physically_Unmask(HIRQ irq) { enter(__func__).vpicd().unmask(irq); }
DWORD VPICD_Get_Complete_Status(HIRQ irq, VMHANDLE) { return enter(__func__).vpicd().status(irq); }
DWORD VPICD_Get_Virtualization_Count(DWORD irqNumber) { return enter(__func__).vpicd().virtualizationCount(irqNumber); }
void VPICD_Force_Default_Behavior(HIRQ irq) { enter(__func__).vpicd().forceDefault(irq); }

// --- VCOMM ---------------------------------------------------------------------------------

DWORD VCOMM_Get_Version(void) { return enter(__func__).vcomm().version(); }
BOOL _VCOMM_Register_Port_Driver(DRIVER_CONTROL_PROC proc) { return enter(__func__).vcomm().registerPortDriver(proc); }
BOOL _VCOMM_Add_Port(DWORD refData, PORT_OPEN_PROC open, const char* name) {
  return enter(__func__).vcomm().addPort(refData, open, name);
}
CONTENTION_HANDLER _VCOMM_Get_Contention_Handler(const char* name) {
  return enter(__func__).vcomm().contentionHandler(name);
}
DWORD _VCOMM_Map_Name_To_Resource(const char* name) { return enter(__func__).vcomm().resourceOf(name); }
BOOL VCOMM_Map_Win32DCB_To_Ring0(const DCB* win32, _DCB* ring0) {
  enter(__func__);
  if (!win32 || !ring0) return FALSE;
  return qx::sim::win9x::MapWin32DcbToRing0(*win32, *ring0);
}
BOOL VCOMM_Map_Ring0DCB_To_Win32(const _DCB* ring0, DCB* win32) {
  enter(__func__);
  if (!win32 || !ring0) return FALSE;
  return qx::sim::win9x::MapRing0DcbToWin32(*ring0, *win32);
}

// --- CONFIGMG --------------------------------------------------------------------------------

CONFIGRET _CONFIGMG_Read_Registry_Value(DEVNODE node, const char* subKey, const char* name, DWORD type, void* buffer,
                                        ULONG* length, ULONG flags) {
  return enter(__func__).configmg().readValue(node, subKey, name, type, buffer, length, flags);
}
CONFIGRET _CONFIGMG_Write_Registry_Value(DEVNODE node, const char* subKey, const char* name, DWORD type,
                                         const void* data, ULONG length, ULONG flags) {
  return enter(__func__).configmg().writeValue(node, subKey, name, type, data, length, flags);
}
CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, ULONG) {
  return enter(__func__).configmg().getParent(parent, node);
}
CONFIGRET _CONFIGMG_Get_Child(DEVNODE* child, DEVNODE node, ULONG) {
  return enter(__func__).configmg().getChild(child, node);
}
CONFIGRET _CONFIGMG_Get_Sibling(DEVNODE* sibling, DEVNODE node, ULONG) {
  return enter(__func__).configmg().getSibling(sibling, node);
}
CONFIGRET _CONFIGMG_Locate_DevNode(DEVNODE* node, const char* deviceId, ULONG) {
  return enter(__func__).configmg().locate(node, deviceId);
}
CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, ULONG) {
  return enter(__func__).configmg().getAllocLogConf(config, node);
}
CONFIGRET _CONFIGMG_Get_DevNode_Key_Size(ULONG* length, DEVNODE node, const char* subKey, ULONG flags) {
  return enter(__func__).configmg().keySize(length, node, subKey, flags);
}
CONFIGRET _CONFIGMG_Get_DevNode_Key(DEVNODE node, const char* subKey, char* buffer, ULONG length, ULONG flags) {
  return enter(__func__).configmg().key(node, subKey, buffer, length, flags);
}
CONFIGRET _CONFIGMG_Register_Enumerator(DEVNODE node, CMENUMHANDLER handler, ULONG flags) {
  return enter(__func__).configmg().registerEnumerator(node, handler, flags);
}
CONFIGRET _CONFIGMG_Register_Device_Driver(DEVNODE node, CMCONFIGHANDLER handler, ULONG refData, ULONG flags) {
  return enter(__func__).configmg().registerDeviceDriver(node, handler, refData, flags);
}
CONFIGRET _CONFIGMG_Register_Arbitrator(REGISTERID* id, RESOURCEID type, CMARBHANDLER handler, ULONG dataSize,
                                        DEVNODE node, ULONG flags) {
  return enter(__func__).configmg().registerArbitrator(id, type, handler, dataSize, node, flags);
}
CONFIGRET _CONFIGMG_Create_DevNode(DEVNODE* node, const char* deviceId, DEVNODE parent, ULONG flags) {
  return enter(__func__).configmg().createDevNode(node, deviceId, parent, flags);
}
CONFIGRET _CONFIGMG_Add_Empty_Log_Conf(LOG_CONF* logConf, DEVNODE node, PRIORITY priority, ULONG flags) {
  return enter(__func__).configmg().addEmptyLogConf(logConf, node, priority, flags);
}
CONFIGRET _CONFIGMG_Add_Res_Des(RES_DES* resDes, LOG_CONF logConf, RESOURCEID type, const void* data, ULONG length,
                                ULONG flags) {
  return enter(__func__).configmg().addResDes(resDes, logConf, type, data, length, flags);
}
CONFIGRET _CONFIGMG_Reset_Children_Marks(DEVNODE node, ULONG) {
  return enter(__func__).configmg().resetChildrenMarks(node);
}
CONFIGRET _CONFIGMG_Remove_Unmarked_Children(DEVNODE node, ULONG) {
  return enter(__func__).configmg().removeUnmarkedChildren(node);
}

}  // extern "C"
