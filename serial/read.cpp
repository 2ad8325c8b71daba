// The client side of the receive ring and of the port's error and status
// words: reading, releasing input flow control, queue status, clearing errors
// and the modem lines.
#include "serial/driver.h"

namespace {

// Outcome of a copy out of the receive ring: the byte count on success, the
// error word that refused it on failure.
struct CopyResult {
  BOOL ok;
  DWORD value;
};

void CopyBytes(BYTE* to, const BYTE* from, DWORD n) {
  for (DWORD i = 0; i < n; i++) to[i] = from[i];
}

// The receive interrupt only appends behind QInCount and never rewrites the
// bytes below it, so the copy runs with interrupts enabled; only the index and
// count update is shared with it.
CopyResult CopyFromReceiveQueue(PortRecord* port, BYTE* buffer, DWORD wanted) {
  PortData& d = port->Data;
  if (!(port->OpenFlags & IgnoreErrorsOnRead) && d.dwCommError != 0) return {FALSE, d.dwCommError};

  // An empty ring is no failure. After EofChar on a non-binary port this is
  // also what a read reports: 0 bytes and success, EofChar itself is not
  // handed out (it was never stored); the client sees the end of file as
  // fEof in the queue status.
  const DWORD held = d.QInCount;
  if (held == 0) return {TRUE, 0};

  const DWORD n = wanted < held ? wanted : held;
  const BYTE* ring = PtrOf<BYTE>(d.QInAddr);
  DWORD get = d.QInGet;
  DWORD first = d.QInSize - get;
  if (first > n) first = n;
  CopyBytes(buffer, ring + get, first);
  CopyBytes(buffer + first, ring, n - first);
  get += n;
  if (get >= d.QInSize) get -= d.QInSize;

  DWORD flags = DisableInterrupts();
  d.QInGet = get;
  d.QInCount -= n;  // bytes that arrived meanwhile stay queued
  port->NotifyFlags &= (BYTE)~RxNotified;
  RestoreInterrupts(flags);

  ReleaseRxFlow(port);
  return {TRUE, n};
}

}  // namespace

BOOL PortRead(PortData* hPort, BYTE* buffer, DWORD count, DWORD* read) {
  CopyResult r = CopyFromReceiveQueue(RecordOf(hPort), buffer, count);
  if (!r.ok) {
    *read = 0;
    hPort->dwLastError = r.value;
    return 0;
  }
  *read = r.value;
  hPort->dwLastError = 0;
  return 0xFFFFFFFF;
}

void ReleaseRxFlow(PortRecord* port) {
  if (!(port->HoldFlags & (RxLinesLowered | XoffSent | AckOwed))) return;
  if (port->Data.QInCount > port->Dcb.XonLim) return;

  DWORD flags = DisableInterrupts();
  if (port->HoldFlags & AckOwed) {
    // The ENQ/ETX that found the ring too full is answered now, and our own
    // output, held since it arrived, goes on. A line error the wait for the
    // transmitter comes across is an event no interrupt will report.
    port->HoldFlags &= (BYTE)~(AckOwed | XoffReceived | XonPending | XoffSent);
    const DWORD eventsBefore = *port->EventWordPtr;
    SendFlowCharNow(port, port->Dcb.XonChar);
    ReportNewEvents(port, eventsBefore);
    KickTransmitter(port);
  }
  if (port->RxHandshakeLines) {
    const DWORD regs = port->ChannelRegs;
    WriteReg(regs, REG_MCR, (BYTE)(ReadReg(regs, REG_MCR) | port->RxHandshakeLines));
    port->HoldFlags &= (BYTE)~RxLinesLowered;
  }
  if (port->HoldFlags & XoffSent) {
    // The XON goes out from the transmit interrupt, ahead of queued data.
    port->HoldFlags = (BYTE)((port->HoldFlags & ~XoffSent) | XonPending);
    KickTransmitter(port);
  }
  RestoreInterrupts(flags);
}

// A snapshot without a lock: it may mix values from before and after an
// interrupt, which a status query tolerates.
void FillComStat(PortRecord* port, _COMSTAT* stat) {
  if (!stat) return;
  const BYTE shadow = *port->MSRShadowPtr;
  DWORD bits = 0;
  if ((port->TxHandshakeLines & MSR_CTS) && !(shadow & MSR_CTS)) bits |= fCtsHold;
  if ((port->TxHandshakeLines & MSR_DSR) && !(shadow & MSR_DSR)) bits |= fDsrHold;
  // The hold and port flags sit at their _COMSTAT bit positions.
  bits |= port->HoldFlags & (XoffReceived | XoffSent);
  bits |= port->PortFlags & (EofReceived | ImmediatePending);
  stat->BitMask = bits;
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
  // One exchange: an error the interrupt records at this moment is either
  // returned now or kept for the next call.
  *errors = _Locked_Exchange(&hPort->dwCommError, 0);
  return 1;
}

BOOL PortGetModemStatus(PortData* hPort, DWORD* status) {
  PortRecord* port = RecordOf(hPort);
  DWORD flags = DisableInterrupts();
  const BYTE msr = ReadReg(port->ChannelRegs, REG_MSR);
  if (msr & MSR_CHANGES) {
    // Reading MSR clears its change bits and the modem-status interrupt they
    // raised, which has not run yet: its events and its output hold are
    // decided here, or CTS rising would leave the output held for good. A
    // release hands the transmitter to its own interrupt.
    const DWORD eventsBefore = *port->EventWordPtr;
    if (TakeModemStatus(port, msr) == ModemOutcome::OutputReleased) KickTransmitter(port);
    ReportNewEvents(port, eventsBefore);
  } else {
    *port->MSRShadowPtr = msr;
  }
  RestoreInterrupts(flags);
  *status = msr & MSR_LINES;  // line states only, never the change bits
  return 1;
}

// Every other port function leaves its result code in dwLastError, so this
// slot has nothing to do; it reports success.
BOOL PortGetError(PortData* hPort) {
  (void)hPort;
  return 1;
}
