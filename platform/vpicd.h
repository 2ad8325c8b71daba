// Virtual programmable interrupt controller: virtualising a hardware line,
// masking it at the controller and ending interrupts.
#pragma once

#include "platform/types.h"

#pragma pack(push, 1)
struct VPICD_IRQ_Descriptor {
  WORD VID_IRQ_Number;
  WORD VID_Options;
  DWORD VID_Hw_Int_Proc;
  DWORD VID_Virt_Int_Proc;
  DWORD VID_EOI_Proc;
  DWORD VID_Mask_Change_Proc;
  DWORD VID_IRET_Proc;
  DWORD VID_IRET_Time_Out;
  DWORD VID_Hw_Int_Ref;
};
#pragma pack(pop)
static_assert(sizeof(VPICD_IRQ_Descriptor) == 32, "VPICD_IRQ_Descriptor layout");
static_assert(offsetof(VPICD_IRQ_Descriptor, VID_Hw_Int_Proc) == 4);
static_assert(offsetof(VPICD_IRQ_Descriptor, VID_IRET_Time_Out) == 24);
static_assert(offsetof(VPICD_IRQ_Descriptor, VID_Hw_Int_Ref) == 28);

enum : WORD {
  VPICD_OPT_READ_HW_IRR = 0x0001,
  VPICD_OPT_CAN_SHARE = 0x0002,
  VPICD_OPT_REF_DATA = 0x0004,
};

// Status bit of VPICD_Get_Complete_Status: the line is masked at the controller.
enum : DWORD { VPICD_STAT_PHYS_MASK = 0x04 };

// Hardware interrupt procedure: called with interrupts disabled; returns TRUE
// when it handled the interrupt (carry clear), FALSE to pass it to the next
// virtualiser of a shared line (carry set).
typedef BOOL (*VPICD_HW_INT_PROC)(HIRQ irq, VMHANDLE vm, DWORD refData);

extern "C" {
HIRQ VPICD_Virtualize_IRQ(const VPICD_IRQ_Descriptor* descriptor);  // 0 = failure
void VPICD_Phys_EOI(HIRQ irq);
void VPICD_Physically_Mask(HIRQ irq);
void VPICD_Physically_Unmask(HIRQ irq);
DWORD VPICD_Get_Complete_Status(HIRQ irq, VMHANDLE vm);
DWORD VPICD_Get_Virtualization_Count(DWORD irqNumber);
void VPICD_Force_Default_Behavior(HIRQ irq);
}
