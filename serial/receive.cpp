// Receive interrupt: takes every character the UART holds into the receive
// ring, applying the line-error, parity, null, end-of-file, XON/XOFF and
// event-character rules of the current settings, and engages input flow
// control and the read notification as the ring fills. Flow control is done
// entirely here in software; the UART's automatic flow control stays off.
#include "serial/driver.h"

namespace {

// LSR as a read finds it when no board answers at the address.
const BYTE LsrOfMissingBoard = 0xFF;

// What became of one character.
enum Disposition {
  Taken,           // stored or dropped; go on with the next character
  RestartOutput,   // XON received: end the pass through the transmitter restart
};

// Errors of one line status, as the error word and the event word see them.
// The error bits share their values with the LSR bits, so the mask of the
// current settings selects them directly (no parity error without parity).
void AccountLineStatus(PortRecord* port, BYTE lsr) {
  port->Data.dwCommError |= (DWORD)(lsr & port->LineErrorMask);
}

// Reading LSR between characters clears its error bits in the UART, and with
// them the line-status cause of the character now at the head of the FIFO:
// the line-status handler will not run for it. So what it would have recorded
// is recorded here, and the status then governs that character as the latched
// status governs the first one.
void TakeInlineLineStatus(PortRecord* port, BYTE lsr) {
  if (!(lsr & (LSR_ERRORS | LSR_BI))) return;
  *port->EventWordPtr |= EV_ERR;
  if (lsr & LSR_BI) *port->EventWordPtr |= EV_BREAK;
  if (lsr & LSR_ERRORS) AccountLineStatus(port, lsr);
}

// A status latched for the character now at the head of the FIFO: by the
// line-status handler before the pass, or by ReadLsrKeepingStatus during it.
BYTE TakeLatchedLineStatus(PortRecord* port) {
  const BYTE lsr = port->PendingLineStatus;
  if (lsr) {
    AccountLineStatus(port, lsr);
    port->PendingLineStatus = 0;
  }
  return lsr;
}

BOOL QueueFull(PortRecord* port) { return port->Data.QInCount >= port->Data.QInSize; }

void Store(PortRecord* port, BYTE c) {
  PortData& d = port->Data;
  PtrOf<BYTE>(d.QInAddr)[d.QInPut] = c;
  d.QInPut++;
  if (d.QInPut == d.QInSize) d.QInPut = 0;
  d.QInCount++;
}

// High-water point reached: lower the input handshake lines and/or send XOFF,
// each once, until the read side releases the flow. Each is decided on its own:
// settings that rewrite modem control raise the lines while an XOFF sent stands,
// and the lines must come down again at the next character.
void EngageInputFlow(PortRecord* port, DWORD regs) {
  if (port->Data.QInCount < port->XoffPoint) return;
  if (port->RxHandshakeLines && !(port->HoldFlags & RxLinesLowered)) {
    BYTE mcr = ReadReg(regs, REG_MCR);
    mcr &= (BYTE)~port->RxHandshakeLines;
    port->HoldFlags |= RxLinesLowered;
    WriteReg(regs, REG_MCR, mcr);
  }
  if ((port->Dcb.BitMask & fInX) && !(port->HoldFlags & XoffSent)) {
    port->HoldFlags |= XoffSent;
    SendFlowCharNow(port, port->Dcb.XoffChar);
  }
}

void NotifyReader(PortRecord* port) {
  if (port->Data.QInCount >= port->ReadThreshold) {
    if (!(port->NotifyFlags & RxNotified)) NotifyClient(port, CN_RECEIVE);
  } else {
    port->NotifyFlags &= (BYTE)~RxNotified;
  }
}

// A received XoffChar. In the ENQ/ACK and ETX/ACK protocols it is the peer's
// ENQ or ETX, answered with XonChar (the ACK) as soon as the ring has room.
void OutputXoff(PortRecord* port) {
  port->HoldFlags |= XoffReceived;
  if (!(port->Dcb.BitMask & (fEnqAck | fEtxAck))) return;
  if (port->Data.QInCount > port->Dcb.XonLim) {
    // No room yet: the answer is owed, and the read that brings the ring down
    // to XonLim sends it. Without that the peer, which waits for nothing but
    // this ACK, would stop for good.
    port->HoldFlags |= AckOwed;
    return;
  }
  port->HoldFlags &= (BYTE)~(XoffReceived | XonPending | XoffSent);
  SendFlowCharNow(port, port->Dcb.XonChar);
}

// Steps for one character c whose line status is lsr (0 when it had none).
Disposition TakeCharacter(PortRecord* port, DWORD regs, BYTE c, BYTE lsr) {
  const DWORD bits = port->Dcb.BitMask;

  // Overflow comes first: a flow character arriving to a full ring is lost too.
  if (QueueFull(port) || (port->PortFlags & EofReceived)) {
    port->Data.dwCommError |= CE_RXOVER;
    return Taken;
  }

  if ((lsr & LSR_PE) && (bits & fPErrChar)) {
    // The replacement is stored as it is, whatever it equals: no mask, no
    // null strip, no EOF or flow-character meaning.
    c = port->Dcb.ErrorChar;
  } else {
    c &= port->RxDataMask;
    if (c == 0 && (bits & fNullStrip)) return Taken;
    if (!(bits & fBinary) && c == port->Dcb.EofChar) {
      port->PortFlags |= EofReceived;
      return Taken;
    }
    if (bits & fOutX) {
      if (c == port->Dcb.XoffChar) {
        OutputXoff(port);
        return Taken;
      }
      if (c == port->Dcb.XonChar) {
        port->HoldFlags &= (BYTE)~XoffReceived;
        return RestartOutput;
      }
    }
  }

  if (c == port->Dcb.EvtChar1) *port->EventWordPtr |= EV_RXFLAG;
  if (port->OpenFlags & Closing) return Taken;

  Store(port, c);
  EngageInputFlow(port, regs);
  NotifyReader(port);
  return Taken;
}

}  // namespace

// Every LSR read clears the error bits of the character at the head of the
// FIFO and its line-status interrupt, not only ours. The transmitter's helpers
// poll LSR inside a receive pass, from the modem-status handler and from the
// caller's context; the status they find is latched as the line-status handler
// would latch it, and the receive pass that takes the character reports it.
BYTE ReadLsrKeepingStatus(PortRecord* port, DWORD regs) {
  const BYTE lsr = ReadReg(regs, REG_LSR);
  if (lsr & (LSR_ERRORS | LSR_BI)) {
    *port->EventWordPtr |= EV_ERR;
    if (lsr & LSR_BI) *port->EventWordPtr |= EV_BREAK;
    if (lsr & LSR_ERRORS) port->PendingLineStatus = lsr;
  }
  return lsr;
}

Continuation ReceiveInterrupt(PortRecord* port, DWORD regs) {
  *port->LastRxTimePtr = Get_Last_Updated_System_Time();
  BYTE c = ReadReg(regs, REG_RHR);
  port->NotifyFlags &= (BYTE)~RxIdleTick;

  // The line-status handler latched the status of the first character.
  BYTE lsr = TakeLatchedLineStatus(port);
  *port->EventWordPtr |= EV_RXCHAR;

  for (;;) {
    if (TakeCharacter(port, regs, c, lsr) == RestartOutput) {
      // Characters still in the FIFO keep the receive cause pending; the
      // dispatch loop brings them back here, the next one with the status
      // kept from the restart's LSR read.
      return RestartTransmitter(port);
    }
    // Each later character is governed by its own status, read just before
    // it is taken, so a parity replacement hits the character that had the
    // error.
    lsr = ReadReg(regs, REG_LSR);
    if (!(lsr & LSR_DR)) {
      // Without FIFO, a character that came in between the last LSR and RHR
      // reads overwrote the waiting one: this read is the only one that shows
      // that overrun, and LSR shows it once.
      TakeInlineLineStatus(port, lsr);
      return KickTxThenNextCause;
    }
    if (lsr == LsrOfMissingBoard) {
      // A board that has been pulled out reads all ones, data ready among
      // them, and would keep this pass going for ever. The pass ends here;
      // the dispatch loop then reads ISR, which on a missing board says
      // nothing is pending. A chip that is there and really shows every bit
      // keeps its character in the FIFO and the receive cause pending, so the
      // dispatch loop brings it back here with the status latched now.
      *port->EventWordPtr |= EV_ERR | EV_BREAK;
      port->PendingLineStatus = lsr;
      return KickTxThenNextCause;
    }
    TakeInlineLineStatus(port, lsr);
    lsr |= TakeLatchedLineStatus(port);
    c = ReadReg(regs, REG_RHR);
  }
}
