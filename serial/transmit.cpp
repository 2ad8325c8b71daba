// Transmit path: the port functions that hand data to the port, the kick that
// starts the transmitter, and the THR-empty interrupt that moves bytes from the
// transmit queue to the UART. All flow control on output is decided here in
// software from HoldFlags; the UART's automatic flow control stays off.
#include "serial/driver.h"

namespace {

// LossByte bit 0: another owner has taken the port through contention.
const BYTE PortTakenByOther = 0x01;

// dwLastError of PortTransmitChar while the previous character still waits.
const DWORD TransmitCharPending = 0x4000;

// One round of the modem-line wait before a queued write looks at the shadow
// byte once and then sleeps this long, so the round counter is a count of
// milliseconds and the DCB line timeouts are real durations.
const DWORD LineWaitRoundMs = 1;

// A line timeout of this value never expires: the write waits for the line.
const DWORD LineWaitForever = 0xFFFFFFFF;

void DisableThrEmpty(DWORD regs) { WriteReg(regs, REG_IER, ReadReg(regs, REG_IER) & ~IER_THRI); }

// Enabling THR empty while the holding register is empty raises the interrupt at
// once. The enable is written twice in succession so that it is not lost when
// the first write meets the UART clearing the same cause.
void EnableThrEmpty(DWORD regs) {
  BYTE ier = ReadReg(regs, REG_IER);
  if (ier & IER_THRI) return;
  ier |= IER_THRI;
  WriteReg(regs, REG_IER, ier);
  WriteReg(regs, REG_IER, ier);
}

// Error bits are also ORed in by the interrupt handlers; the read-modify-write
// must not be split by one of them.
void RecordCommError(PortRecord* port, DWORD error) {
  DWORD flags = DisableInterrupts();
  port->Data.dwCommError |= error;
  RestoreInterrupts(flags);
}

// Takes the oldest queued byte; the caller has checked that one is there.
BYTE TakeQueuedByte(PortRecord* port) {
  PortData& d = port->Data;
  BYTE b = PtrOf<BYTE>(d.QOutAddr)[d.QOutGet];
  if (++d.QOutGet >= d.QOutSize) d.QOutGet = 0;
  d.QOutCount--;
  return b;
}

void CopyBytes(BYTE* to, const BYTE* from, DWORD n) {
  for (DWORD i = 0; i < n; i++) to[i] = from[i];
}

BOOL UsesEnqEtx(const PortRecord* port) { return (port->Dcb.BitMask & (fEnqAck | fEtxAck)) != 0; }

BOOL OneByteMode(const PortRecord* port) {
  return (port->PortFlags & (NoFifo | NoTxFifo | FifoOff)) != 0 || UsesEnqEtx(port);
}

// The ETX/ACK and ENQ/ACK output protocols count data bytes between protocol
// characters. Returns TRUE when the protocol character was sent instead of data:
// output then waits for the peer's acknowledgement (XonChar clears XoffReceived).
BOOL SendProtocolChar(PortRecord* port, DWORD regs) {
  DWORD bits = port->Dcb.BitMask;
  if (bits & fEtxAck) {
    // XonLim data bytes, then the ETX.
    if (port->EnqEtxCount == port->Dcb.XonLim) {
      port->EnqEtxCount = 0;
      port->HoldFlags |= XoffReceived;
      WriteReg(regs, REG_THR, port->Dcb.XoffChar);
      return TRUE;
    }
    port->EnqEtxCount++;
  } else if (bits & fEnqAck) {
    // The ENQ first, then XonLim - 1 data bytes before the next ENQ.
    if (port->EnqEtxCount == 0) {
      port->EnqEtxCount = 1;
      port->HoldFlags |= XoffReceived;
      WriteReg(regs, REG_THR, port->Dcb.XoffChar);
      return TRUE;
    }
    if (++port->EnqEtxCount == port->Dcb.XonLim) port->EnqEtxCount = 0;
  }
  return FALSE;
}

// FIFO mode: top the transmit FIFO up to TxTriggerLevel. The level comes from
// the registry and may exceed the FIFO; the fill never goes beyond the 64 bytes
// the transmit FIFO holds, whatever TXCNT and the level say, because a byte
// written to a full FIFO is lost.
DWORD FillTxFifo(PortRecord* port, DWORD regs) {
  DWORD level = port->TxTriggerLevel;
  if (level > FIFO_SIZE) level = FIFO_SIZE;
  DWORD held = ReadReg(regs, REG_TXCNT);
  DWORD n = held < level ? level - held : 0;
  if (n > port->Data.QOutCount) n = port->Data.QOutCount;
  for (DWORD i = 0; i < n; i++) WriteReg(regs, REG_THR, TakeQueuedByte(port));
  return n;
}

// After data bytes left the queue: the event, and CN_TRANSMIT once per period
// below the client's threshold.
void DataSent(PortRecord* port) {
  *port->EventWordPtr |= EV_TXCHAR;
  if (port->Data.QOutCount < port->WriteThreshold && !(port->NotifyFlags & TxNotified))
    NotifyClient(port, CN_TRANSMIT);
}

BOOL LineTimedOut(DWORD rounds, DWORD timeout) { return timeout != LineWaitForever && rounds >= timeout; }

BOOL WriteDirect(PortRecord* port, const BYTE* buffer, DWORD count, DWORD* written) {
  PortData& d = port->Data;
  // The caller's buffer becomes the queue; a transfer still under way is dropped.
  DWORD flags = DisableInterrupts();
  d.QOutAddr = LinearOf(buffer);
  d.QOutSize = count;
  d.QOutCount = count;
  d.QOutPut = 0;
  d.QOutGet = 0;
  if (count >= port->WriteThreshold) port->NotifyFlags &= ~TxNotified;
  RestoreInterrupts(flags);

  flags = DisableInterrupts();
  KickTransmitter(port);
  RestoreInterrupts(flags);
  *written = count;
  return 1;
}

}  // namespace

BOOL PortWrite(PortData* hPort, const BYTE* buffer, DWORD count, DWORD* written) {
  PortRecord* port = RecordOf(hPort);
  PortData& d = port->Data;
  d.dwLastError = 0;
  if (!(port->OpenFlags & TxQueuePresent)) return WriteDirect(port, buffer, count, written);

  if (!WaitForModemLines(port)) {
    *written = 0;
    return 1;
  }

  LONG space = (LONG)(d.QOutSize - d.QOutCount);
  if (space <= 0) {
    DWORD flags = DisableInterrupts();
    KickTransmitter(port);
    d.dwCommError |= CE_TXFULL;
    RestoreInterrupts(flags);
    *written = 0;
    return 1;
  }

  // The copy runs with interrupts enabled: the interrupt side takes only the
  // first QOutCount bytes from QOutGet, and QOutCount grows only after the copy.
  DWORD n = count < (DWORD)space ? count : (DWORD)space;
  BYTE* ring = PtrOf<BYTE>(d.QOutAddr);
  DWORD put = d.QOutPut;
  DWORD toEnd = d.QOutSize - put;
  DWORD first = n < toEnd ? n : toEnd;
  CopyBytes(ring + put, buffer, first);
  CopyBytes(ring, buffer + first, n - first);
  put += n;
  if (put >= d.QOutSize) put -= d.QOutSize;

  DWORD flags = DisableInterrupts();
  d.QOutPut = put;
  d.QOutCount += n;
  if (d.QOutCount >= port->WriteThreshold) port->NotifyFlags &= ~TxNotified;
  KickTransmitter(port);
  RestoreInterrupts(flags);

  if (n < count) RecordCommError(port, CE_TXFULL);
  *written = n;
  return 1;
}

BOOL PortTransmitChar(PortData* hPort, BYTE ch) {
  PortRecord* port = RecordOf(hPort);
  if (port->PortFlags & ImmediatePending) {
    hPort->dwLastError = TransmitCharPending;
    return 0;
  }
  DWORD flags = DisableInterrupts();
  port->PortFlags |= ImmediatePending;
  port->ImmediateChar = ch;
  KickTransmitter(port);
  RestoreInterrupts(flags);
  hPort->dwLastError = 0;
  return 0xFFFFFFFF;
}

BOOL PortSetWriteCallBack(PortData* hPort, DWORD threshold, NOTIFY_PROC proc, DWORD refData) {
  PortRecord* port = RecordOf(hPort);
  if (threshold == 0xFFFFFFFF)
    threshold = 0;
  else if ((port->OpenFlags & TxQueuePresent) && threshold > hPort->QOutSize)
    threshold = hPort->QOutSize;  // a ring never holds more; otherwise it would never notify
  if (!proc) threshold = 0;

  DWORD flags = DisableInterrupts();
  port->WriteThreshold = threshold;
  port->WriteCallBack = proc;
  port->WriteRefData = refData;
  // Already below the new threshold: the next notification waits for a refill.
  if (hPort->QOutCount < threshold) port->NotifyFlags |= TxNotified;
  RestoreInterrupts(flags);
  return 1;
}

// Called with interrupts disabled.
void KickTransmitter(PortRecord* port) {
  if ((port->Data.LossByte & PortTakenByOther) && !ReclaimPort(port)) {
    // The hardware belongs to someone else: what is queued can never be sent.
    port->Data.QOutCount = 0;
    port->EnqEtxCount = 0;
    port->Data.QOutPut = port->Data.QOutGet;
    return;
  }
  EnableThrEmpty(port->ChannelRegs);
}

Continuation TransmitInterrupt(PortRecord* port, DWORD regs) {
  BYTE hold = port->HoldFlags;

  // A hold by the handshake lines or a break stops everything, even XON.
  if (hold & (TxLinesDown | BreakOn)) {
    DisableThrEmpty(regs);
    return NextCause;
  }
  // XON goes out even while data is held by a received XOFF. In the ENQ/ETX
  // protocols XonChar is the peer's acknowledgement, so a pending XON holds.
  if (!UsesEnqEtx(port) && (hold & XonPending)) {
    port->HoldFlags = hold & ~(XonPending | XoffSent);
    WriteReg(regs, REG_THR, port->Dcb.XonChar);
    return NextCause;
  }
  if (hold & (XonPending | XoffReceived | TxLinesDown | BreakOn)) {
    DisableThrEmpty(regs);
    return NextCause;
  }
  if (port->PortFlags & ImmediatePending) {
    port->PortFlags &= ~ImmediatePending;
    WriteReg(regs, REG_THR, port->ImmediateChar);
    return NextCause;
  }
  if (port->Data.QOutCount == 0) {
    *port->EventWordPtr |= EV_TXEMPTY;
    DisableThrEmpty(regs);
    return NextCause;
  }

  if (OneByteMode(port)) {
    if (SendProtocolChar(port, regs)) return NextCause;
    WriteReg(regs, REG_THR, TakeQueuedByte(port));
  } else if (FillTxFifo(port, regs) == 0) {
    return NextCause;
  }
  DataSent(port);
  return NextCause;
}

// Inside interrupt handling, when flow control releases output: send at once if
// the holding register is empty, otherwise the THR-empty interrupt follows.
Continuation RestartTransmitter(PortRecord* port) {
  DWORD regs = port->ChannelRegs;
  EnableThrEmpty(regs);
  if (ReadLsrKeepingStatus(port, regs) & LSR_THRE) return TransmitInterrupt(port, regs);
  return NextCause;
}

// Flow-control characters bypass the queue and every hold: wait until the
// transmitter has room (with the FIFO on, until it has drained), then send.
void SendFlowCharNow(PortRecord* port, BYTE ch) {
  DWORD regs = port->ChannelRegs;
  while (!(ReadLsrKeepingStatus(port, regs) & LSR_THRE)) {
  }
  WriteReg(regs, REG_THR, ch);
}

// Runs with interrupts enabled: the modem-status interrupt keeps the shadow
// byte current while this waits.
BOOL WaitForModemLines(PortRecord* port) {
  BYTE want = port->LineWaitMask;
  const _DCB& dcb = port->Dcb;
  for (DWORD rounds = 0;; rounds++) {
    BYTE down = (*port->MSRShadowPtr & want) ^ want;
    if (!down) return TRUE;
    DWORD error = 0;
    if ((down & MSR_DCD) && LineTimedOut(rounds, dcb.RlsTimeout)) error |= CE_RLSDTO;
    if ((down & MSR_DSR) && LineTimedOut(rounds, dcb.DsrTimeout)) error |= CE_DSRTO;
    if ((down & MSR_CTS) && LineTimedOut(rounds, dcb.CtsTimeout)) error |= CE_CTSTO;
    if (error) {
      RecordCommError(port, error);
      return FALSE;
    }
    Time_Slice_Sleep(LineWaitRoundMs);
  }
}
