// Purge: throws away the driver's transmit or receive queue. The UART's FIFOs
// are left alone, so bytes already in the transmit FIFO still go out and bytes
// already in the receive FIFO still arrive.
#include "serial/driver.h"

void EmptyTxQueue(PortRecord* port) {
  PortData& d = port->Data;
  DWORD flags = DisableInterrupts();
  d.QOutCount = 0;
  d.QOutGet = 0;
  d.QOutPut = 0;
  RestoreInterrupts(flags);
}

namespace {

void PurgeTransmitQueue(PortRecord* port) {
  const DWORD queued = port->Data.QOutCount;
  EmptyTxQueue(port);
  // The writer learns that its data is gone, whether or not it was told of
  // this drain already.
  if (queued != 0 && port->WriteThreshold != 0) NotifyClient(port, CN_TRANSMIT);
}

void PurgeReceiveQueue(PortRecord* port) {
  PortData& d = port->Data;
  DWORD flags = DisableInterrupts();
  d.QInCount = 0;
  d.QInGet = 0;
  d.QInPut = 0;
  RestoreInterrupts(flags);
  // The ring is empty now, so any engaged input flow control is released.
  ReleaseRxFlow(port);
  port->NotifyFlags &= (BYTE)~RxNotified;
}

}  // namespace

BOOL PortPurge(PortData* hPort, DWORD queue) {
  PortRecord* port = RecordOf(hPort);
  if ((queue & 0xFF) == 0)
    PurgeTransmitQueue(port);
  else
    PurgeReceiveQueue(port);
  hPort->dwLastError = 0;
  return 1;
}
