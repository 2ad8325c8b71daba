// Reading the receive queue, queue status and the error word.
#include "serial/driver.h"

BOOL PortRead(PortData* hPort, BYTE* buffer, DWORD count, DWORD* read) {
  (void)buffer;
  (void)count;
  *read = 0;
  hPort->dwLastError = 0;
  return 0xFFFFFFFF;
}

void ReleaseRxFlow(PortRecord* port) { (void)port; }

void FillComStat(PortRecord* port, _COMSTAT* stat) {
  if (!stat) return;
  stat->BitMask = 0;
  stat->cbInque = port->Data.QInCount;
  stat->cbOutque = port->Data.QOutCount;
}

BOOL PortGetQueueStatus(PortData* hPort, _COMSTAT* stat) {
  FillComStat(RecordOf(hPort), stat);
  hPort->dwLastError = 0;
  return 1;
}

BOOL PortClearError(PortData* hPort, _COMSTAT* stat, DWORD* errors) {
  FillComStat(RecordOf(hPort), stat);
  hPort->dwLastError = 0;
  *errors = _Locked_Exchange(&hPort->dwCommError, 0);
  return 1;
}

BOOL PortGetModemStatus(PortData* hPort, DWORD* status) {
  PortRecord* port = RecordOf(hPort);
  BYTE msr = ReadReg(port->ChannelRegs, REG_MSR);
  *port->MSRShadowPtr = msr;
  *status = msr & MSR_LINES;
  return 1;
}

BOOL PortGetError(PortData* hPort) {
  (void)hPort;
  return 1;
}
