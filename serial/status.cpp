// Line-status and modem-status interrupts: error and break events, the latched
// line status for the receive pass, the modem-status shadow and its events,
// and output hardware flow control on CTS and DSR.
#include "serial/driver.h"

namespace {

// The event each MSR bit raises, change bits (0..3) and line states (4..7)
// alike.
const DWORD ModemEvents[8] = {
    EV_CTS,     // MSR_DCTS
    EV_DSR,     // MSR_DDSR
    EV_RingTe,  // MSR_TERI: ring trailing edge
    EV_RLSD,    // MSR_DDCD
    EV_CTSS,    // MSR_CTS
    EV_DSRS,    // MSR_DSR
    EV_RING,    // MSR_RI
    EV_RLSDS,   // MSR_DCD
};

DWORD EventsOfModemStatus(BYTE msr) {
  DWORD events = 0;
  for (int bit = 0; bit < 8; bit++)
    if (msr & (1u << bit)) events |= ModemEvents[bit];
  return events;
}

}  // namespace

Continuation LineStatusInterrupt(PortRecord* port, DWORD regs) {
  *port->EventWordPtr |= EV_ERR;
  BYTE lsr = ReadReg(regs, REG_LSR);
  // The character the status belongs to stays in the FIFO; the receive pass
  // that takes it reports the errors. A later status replaces this one.
  if (lsr & LSR_ERRORS) port->PendingLineStatus = lsr;
  if (lsr & LSR_BI) *port->EventWordPtr |= EV_BREAK;
  return KickTxThenNextCause;
}

ModemOutcome TakeModemStatus(PortRecord* port, BYTE msr) {
  *port->MSRShadowPtr = msr;
  *port->EventWordPtr |= EventsOfModemStatus(msr);

  const BYTE required = port->TxHandshakeLines;
  if (required == 0) return ModemOutcome::NoOutputFlow;
  // Decided on the line states, not on what changed: an interrupt from RI or
  // DCD re-evaluates the hold as well.
  if ((msr & required) == required) {
    port->HoldFlags &= (BYTE)~(TxLinesDown | LinesDownAtSetup);
    // The transmit interrupt switched itself off while the lines were down, so
    // an XON a read scheduled, or a PortTransmitChar character, is still
    // waiting even with nothing queued; left alone it would never go out and
    // a peer held by our XOFF would wait for ever.
    if (port->Data.QOutCount != 0 || (port->HoldFlags & XonPending) || (port->PortFlags & ImmediatePending))
      return ModemOutcome::OutputReleased;
    return ModemOutcome::Settled;
  }
  port->HoldFlags |= TxLinesDown;
  return ModemOutcome::Settled;
}

Continuation ModemStatusInterrupt(PortRecord* port, DWORD regs) {
  switch (TakeModemStatus(port, ReadReg(regs, REG_MSR))) {
    case ModemOutcome::NoOutputFlow: return KickTxThenNextCause;
    case ModemOutcome::OutputReleased: return RestartTransmitter(port);
    case ModemOutcome::Settled: break;
  }
  return NextCause;
}
