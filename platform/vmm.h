// Virtual machine manager services used by the drivers: control messages, the
// processor's interrupt flag, register access, lists, heap, physical mapping,
// system time, global time-outs and string helpers.
#pragma once

#include "platform/types.h"

// Control messages sent to a driver's control procedure.
enum : DWORD {
  VM_Not_Executeable = 0x0B,
  Sys_Dynamic_Device_Init = 0x1B,
  Sys_Dynamic_Device_Exit = 0x1C,
  PnP_New_DevNode = 0x22,
};

// A control procedure answers with the carry flag: VXD_SUCCESS (carry clear) or
// VXD_FAILURE (carry set). For PnP_New_DevNode, Ebx carries the device node and
// Edx the load type, and the procedure leaves a CONFIGRET in *Eax.
enum : DWORD { VXD_SUCCESS = 0, VXD_FAILURE = 1 };
typedef DWORD (*VXD_CONTROL_PROC)(DWORD Msg, DWORD Ebx, DWORD Edx, DWORD* Eax);

// Device descriptor block: how the loader finds a driver's name and control
// procedure.
#pragma pack(push, 1)
struct VxD_Desc_Block {
  DWORD DDB_Next;
  WORD DDB_SDK_Version;
  WORD DDB_Req_Device_Number;
  BYTE DDB_Dev_Major_Version;
  BYTE DDB_Dev_Minor_Version;
  WORD DDB_Flags;
  char DDB_Name[8];
  DWORD DDB_Init_Order;
  DWORD DDB_Control_Proc;
  DWORD DDB_V86_API_Proc;
  DWORD DDB_PM_API_Proc;
  DWORD DDB_V86_API_CSIP;
  DWORD DDB_PM_API_CSIP;
  DWORD DDB_Reference_Data;
  DWORD DDB_Service_Table_Ptr;
  DWORD DDB_Service_Table_Size;
};
#pragma pack(pop)
static_assert(sizeof(VxD_Desc_Block) == 0x38, "VxD_Desc_Block layout");

enum : WORD { UNDEFINED_DEVICE_ID = 0 };
enum : DWORD { UNDEFINED_INIT_ORDER = 0x80000000 };

extern "C" {

// --- Processor interrupt flag ----------------------------------------------
// pushfd/cli: returns the previous flags; restoring them re-enables interrupts
// only if they were enabled before.
DWORD _Save_Flags_And_Cli(void);
void _Restore_Flags(DWORD flags);
void _Sti(void);
// The one indivisible read-and-write the drivers use (xchg with memory).
DWORD _Locked_Exchange(volatile DWORD* cell, DWORD value);

// --- Memory-mapped registers --------------------------------------------------
// Single-byte load and store at a linear address of a mapped register window.
BYTE _Reg_Read_Byte(DWORD linear);
void _Reg_Write_Byte(DWORD linear, BYTE value);

// --- Virtual machines ---------------------------------------------------------
VMHANDLE Get_Sys_VM_Handle(void);

// --- Lists ----------------------------------------------------------------------
enum : DWORD { LF_ALLOC_ERROR = 4 };
HLIST List_Create(DWORD flags, DWORD nodeSize);      // 0 = failure
void* List_Allocate(HLIST list);                     // 0 = failure (LF_ALLOC_ERROR lists only)
void List_Attach(HLIST list, void* node);            // at the head
void* List_Get_First(HLIST list);                    // 0 = empty
void* List_Get_Next(HLIST list, void* node);         // 0 = end
void List_Remove(HLIST list, void* node);
void List_Deallocate(HLIST list, void* node);
void* List_Remove_First(HLIST list);                 // 0 = empty
void List_Destroy(HLIST list);                       // the list and every node

// --- Heap -----------------------------------------------------------------------
enum : DWORD { HEAPZEROINIT = 0x00000001, HEAPSWAP = 0x00000200 };
void* _HeapAllocate(DWORD size, DWORD flags);                 // 0 = failure
void* _HeapReAllocate(void* block, DWORD size, DWORD flags);  // 0 = failure, old block kept
DWORD _HeapFree(void* block, DWORD flags);

// --- Physical memory --------------------------------------------------------------
DWORD _MapPhysToLinear(DWORD physAddr, DWORD length, DWORD flags);  // 0xFFFFFFFF = failure

// --- Time -------------------------------------------------------------------------
DWORD Get_System_Time(void);               // milliseconds
DWORD Get_Last_Updated_System_Time(void);  // milliseconds, the cheap reading
typedef void (*TIMEOUT_PROC)(DWORD refData);
HTIMEOUT Set_Global_Time_Out(DWORD milliseconds, TIMEOUT_PROC proc, DWORD refData);  // 0 = none
void Cancel_Time_Out(HTIMEOUT handle);     // handle 0 does nothing
void Time_Slice_Sleep(DWORD milliseconds);

// --- Strings ------------------------------------------------------------------------
DWORD _lstrlen(const char* s);
char* _lstrcpyn(char* dst, const char* src, DWORD size);
// Formats %d %u %x %X %s %c with optional zero padding and width (%02X).
DWORD _Sprintf(char* buffer, const char* format, ...);

}  // extern "C"
