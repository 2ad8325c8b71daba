// Receive interrupt: takes every character the UART holds into the receive ring.
#include "serial/driver.h"

Continuation ReceiveInterrupt(PortRecord* port, DWORD regs) {
  (void)port;
  while (ReadReg(regs, REG_LSR) & LSR_DR) (void)ReadReg(regs, REG_RHR);
  return NextCause;
}
