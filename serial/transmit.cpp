// Transmit path (skeleton; the full algorithms follow).
#include "serial/driver.h"

BOOL PortWrite(PortData* hPort, const BYTE* buffer, DWORD count, DWORD* written) {
  (void)buffer;
  (void)count;
  if (written) *written = 0;
  hPort->dwLastError = 0;
  return 1;
}

BOOL PortTransmitChar(PortData* hPort, BYTE ch) {
  (void)ch;
  hPort->dwLastError = 0;
  return 0xFFFFFFFF;
}

BOOL PortSetWriteCallBack(PortData* hPort, DWORD threshold, NOTIFY_PROC proc, DWORD refData) {
  (void)hPort;
  (void)threshold;
  (void)proc;
  (void)refData;
  return 1;
}

void KickTransmitter(PortRecord* port) { (void)port; }

Continuation TransmitInterrupt(PortRecord* port, DWORD regs) {
  (void)port;
  WriteReg(regs, REG_IER, ReadReg(regs, REG_IER) & ~IER_THRI);
  return NextCause;
}

Continuation RestartTransmitter(PortRecord* port) {
  (void)port;
  return NextCause;
}

void SendFlowCharNow(PortRecord* port, BYTE ch) { WriteReg(port->ChannelRegs, REG_THR, ch); }

BOOL WaitForModemLines(PortRecord* port) {
  (void)port;
  return 1;
}
