// Line-status and modem-status interrupts.
#include "serial/driver.h"

Continuation LineStatusInterrupt(PortRecord* port, DWORD regs) {
  (void)port;
  (void)ReadReg(regs, REG_LSR);
  return NextCause;
}

Continuation ModemStatusInterrupt(PortRecord* port, DWORD regs) {
  (void)port;
  (void)ReadReg(regs, REG_MSR);
  return NextCause;
}
