// Line settings: the stored ring-0 _DCB and its translation into the UART's
// divisor, prescaler, line control, modem control and FIFO mode, and into the
// fields the interrupt handlers and the read and write paths act on.
#include "serial/driver.h"

namespace {

// Results of PortSetCommState.
enum : LONG { IE_DEFAULT = -5, IE_BYTESIZE = -11, IE_BAUDRATE = -12 };

// LossByte bit 0: another owner has taken the port through contention.
const BYTE PortTakenByOther = 0x01;

// Action-mask bits: which fields of the caller's _DCB are taken.
enum : DWORD {
  SetBaudRate = 0x00000001,
  SetBitMask = 0x00000002,
  SetXonLim = 0x00000004,
  SetXoffLim = 0x00000008,
  SetLineFormat = 0x00000070,  // any one takes ByteSize, Parity and StopBits together
  SetXonChar = 0x00000080,
  SetXoffChar = 0x00000100,
  SetErrorChar = 0x00000200,
  SetEofChar = 0x00000400,
  SetEvtChar1 = 0x00000800,
  SetEvtChar2 = 0x00001000,
  SetRlsTimeout = 0x00002000,
  SetCtsTimeout = 0x00004000,
  SetDsrTimeout = 0x00008000,
  SetLineTimeouts = 0x0000E000,
  SetTxDelay = 0x00010000,
};

// Rate codes 0xFF10..0xFF1F select a divisor with the prescaler on; 0 marks the
// codes this clock cannot produce.
const DWORD RateCodeFirst = 0xFF10;
const DWORD RateCodeLast = 0xFF1F;
const WORD RateCodeDivisors[16] = {2094, 768, 384, 192, 96, 48, 24, 16, 12, 0, 0, 6, 0, 0, 0, 4};

// Below this rate, and for the codes up to 2400 bit/s, the FIFOs stay off: a
// slow line gains nothing from them and one byte per interrupt is cheap there.
const DWORD FifoMinRate = 4800;
const DWORD SlowRateCodeFirst = 0xFF00;
const DWORD SlowRateCodeLast = 0xFF14;

const BYTE ParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};  // none, odd, even, mark, space
const BYTE StopOne = 0, StopOneAndHalf = 1, StopTwo = 2;

const BYTE LineErrorsWithParity = LSR_OE | LSR_PE | LSR_FE | LSR_BI;  // 0x1E
const BYTE LineErrorsNoParity = LSR_OE | LSR_FE | LSR_BI;             // 0x1A

const BYTE RxTriggerAboveFifo = 0x33;  // RXTRG when the registry level exceeds the FIFO
const DWORD FifoDrainReads = 16;
const DWORD SettleMs = 200;
const DWORD SettleSleepMs = 100;
const BYTE IerWhenConfigured = IER_RDI | IER_RLSI | IER_MSI;  // 0x0D: no THR empty yet

// The LCR value of a line format, or an error code; checked in this order.
LONG LineControlOf(BYTE byteSize, BYTE parity, BYTE stopBits, BYTE* lcr) {
  if (parity > 4) return IE_DEFAULT;
  if (byteSize < 5 || byteSize > 8) return IE_BYTESIZE;
  BYTE value = (BYTE)((byteSize - 5) | ParityBits[parity] | LCR_STOP);
  if (stopBits == StopOne)
    value &= ~LCR_STOP;
  else if (stopBits == StopOneAndHalf) {
    // The UART's "two" stop bits are one and a half for 5-bit characters only.
    if (byteSize != 5) return IE_DEFAULT;
  } else if (stopBits != StopTwo)
    return IE_DEFAULT;
  *lcr = value;
  return 0;
}

// Nothing may change when the caller's settings cannot be applied, so every
// selected field is checked before the first register or field write. Where the
// line format is not selected, the stored one is what will be applied.
LONG Validate(const PortRecord* port, const _DCB* dcb, DWORD mask) {
  BYTE prescaler, lcr;
  if ((mask & SetBaudRate) && DivisorOf(dcb->BaudRate, &prescaler) == 0) return IE_BAUDRATE;
  if (mask & (SetBaudRate | SetLineFormat)) {
    const _DCB* format = (mask & SetLineFormat) ? dcb : &port->Dcb;
    return LineControlOf(format->ByteSize, format->Parity, format->StopBits, &lcr);
  }
  return 0;
}

void TakeSelectedFields(PortRecord* port, const _DCB* from, DWORD mask) {
  _DCB& to = port->Dcb;
  if (mask & SetBaudRate) to.BaudRate = from->BaudRate;
  if (mask & SetBitMask) to.BitMask = from->BitMask;
  if (mask & SetXonLim) to.XonLim = from->XonLim;
  if (mask & SetXoffLim) to.XoffLim = from->XoffLim;
  if (mask & SetLineFormat) {
    to.ByteSize = from->ByteSize;
    to.Parity = from->Parity;
    to.StopBits = from->StopBits;
  }
  if (mask & SetXonChar) to.XonChar = from->XonChar;
  if (mask & SetXoffChar) to.XoffChar = from->XoffChar;
  if (mask & SetErrorChar) to.ErrorChar = from->ErrorChar;
  if (mask & SetEofChar) to.EofChar = from->EofChar;
  if (mask & SetEvtChar1) to.EvtChar1 = from->EvtChar1;
  if (mask & SetEvtChar2) to.EvtChar2 = from->EvtChar2;
  if (mask & SetRlsTimeout) to.RlsTimeout = from->RlsTimeout;
  if (mask & SetCtsTimeout) to.CtsTimeout = from->CtsTimeout;
  if (mask & SetDsrTimeout) to.DsrTimeout = from->DsrTimeout;
  if (mask & SetTxDelay) to.TxDelay = from->TxDelay;
  to.wFlags = from->wFlags;
  to.DCBLength = sizeof(_DCB);
}

// The lines a queued write waits for: those with a nonzero timeout.
void SetLineWaitMask(PortRecord* port) {
  BYTE mask = 0;
  if (port->Dcb.RlsTimeout) mask |= MSR_DCD;
  if (port->Dcb.CtsTimeout) mask |= MSR_CTS;
  if (port->Dcb.DsrTimeout) mask |= MSR_DSR;
  port->LineWaitMask = mask;
}

// The divisor latch shares its addresses with RHR/THR and IER, so LCR_DLAB is
// set only while the divisor is written.
void ApplyBaudRate(PortRecord* port, DWORD regs, BYTE lcr) {
  WriteReg(regs, REG_LCR, lcr | LCR_DLAB);
  BYTE prescaler;
  DWORD divisor = DivisorOf(port->Dcb.BaudRate, &prescaler);
  port->PrescalerFlag = prescaler;
  BYTE mcr = ReadReg(regs, REG_MCR);
  mcr = (BYTE)((mcr & ~MCR_PRESCALER) | prescaler);
  WriteReg(regs, REG_MCR, mcr);
  WriteReg(regs, REG_DLL, (BYTE)(divisor & 0xFF));
  WriteReg(regs, REG_DLM, (BYTE)((divisor >> 8) & 0xFF));
  WriteReg(regs, REG_LCR, lcr);
}

// Modem control from BitMask: OUT2 gates the interrupt output, DTR and RTS are
// raised unless disabled, and the prescaler bit lives in the same register.
void ApplyHandshake(PortRecord* port, DWORD regs) {
  DWORD bits = port->Dcb.BitMask;
  BYTE mcr = MCR_OUT2 | port->PrescalerFlag;
  if (!(bits & fDTRDisable)) mcr |= MCR_DTR;
  if (!(bits & fRTSDisable)) mcr |= MCR_RTS;
  WriteReg(regs, REG_MCR, mcr);

  BYTE rx = 0;
  if ((bits & fDTRFlow) && !(bits & fDTRDisable)) rx |= MCR_DTR;
  if ((bits & fRTSFlow) && !(bits & fRTSDisable)) rx |= MCR_RTS;
  port->RxHandshakeLines = rx;

  BYTE tx = 0;
  if (bits & fOutXCTSFlow) tx |= MSR_CTS;
  if (bits & fOutXDSRFlow) tx |= MSR_DSR;
  port->TxHandshakeLines = tx;
}

BOOL FifosWanted(const PortRecord* port) {
  DWORD baud = port->Dcb.BaudRate;
  if (port->PortFlags & NoFifo) return FALSE;
  if (baud < FifoMinRate) return FALSE;
  if (baud >= SlowRateCodeFirst && baud <= SlowRateCodeLast) return FALSE;
  return TRUE;
}

// Give the line and the far end time to settle on the new settings. RHR is read
// each round so that a character framed at the old settings does not stay at
// the head of the receive path.
void SettleReceiver(DWORD regs) {
  DWORD t0 = Get_System_Time();
  do {
    ReadReg(regs, REG_RHR);
    Time_Slice_Sleep(SettleSleepMs);
  } while (Get_System_Time() - t0 < SettleMs);
}

void ProgramFifos(PortRecord* port, DWORD regs) {
  WriteReg(regs, REG_FCR, 0);
  for (DWORD i = 0; i < FifoDrainReads && (ReadReg(regs, REG_LSR) & LSR_DR); i++) ReadReg(regs, REG_RHR);

  port->PortFlags &= ~FifoOff;
  if (!FifosWanted(port)) {
    port->PortFlags |= FifoOff;
    WriteReg(regs, REG_FCR, 0);
  } else {
    WriteReg(regs, REG_FCR, FCR_ENABLE_AND_RESET | port->FifoControlBits);
    WriteReg(regs, REG_FCTR, ReadReg(regs, REG_FCTR) | FCTR_TRIGGER_TABLE_D);
    BYTE rxtrg = port->RxTriggerLevel > FIFO_SIZE ? RxTriggerAboveFifo : port->RxTriggerLevel;
    WriteReg(regs, REG_RXTRG, rxtrg);
    if (!(port->PortFlags & FifoProbed)) {
      // A UART without FIFOs does not report them on; never try again.
      port->PortFlags |= FifoProbed;
      if ((ReadReg(regs, REG_ISR) & ISR_FIFOS_PRESENT) != ISR_FIFOS_PRESENT) {
        port->PortFlags |= NoFifo | FifoOff;
        WriteReg(regs, REG_FCR, 0);
      }
    }
  }
  SettleReceiver(regs);
}

// Output handshake at setup: when a required line is already down, output is
// held until it comes up. A device that raises CTS but never DSR is accepted on
// CTS alone for as long as these settings last.
void CheckOutputLines(PortRecord* port, BYTE msr) {
  if (port->Dcb.BitMask & fNoLineCheck) return;
  BYTE need = port->TxHandshakeLines;
  BYTE present = msr & need;
  if (present == need) return;
  if (need == (MSR_CTS | MSR_DSR) && present == MSR_CTS)
    port->TxHandshakeLines = MSR_CTS;
  else
    port->HoldFlags |= TxLinesDown | LinesDownAtSetup;
}

// New settings release the output holds and decide the handshake holds anew,
// but what is owed to the far end survives them: an XOFF sent (or the XON or
// ACK still to be sent) and input lines still lowered are released by the read
// that brings the ring down to XonLim, or the far end would wait for ever. The
// lines count as lowered only while modem control is not rewritten, which
// raises them. A break lasts while LCR is not rewritten, so the transmitter
// keeps feeding nothing into it.
BYTE HoldsKeptAcross(BYTE hold, DWORD mask) {
  BYTE kept = hold & (AckOwed | XonPending | XoffSent);
  if (!(mask & SetBitMask)) kept |= hold & RxLinesLowered;
  if (!(mask & (SetBaudRate | SetLineFormat))) kept |= hold & BreakOn;
  return kept;
}

}  // namespace

// The divisor for a BaudRate, with the prescaler choice; 0 = not supported.
// The prescaler is used whenever the rate allows it. The divisor latch holds
// 16 bits: rates that would need more (2, 3, 7 and 11 bit/s) cannot be set and
// are refused rather than written truncated, which would run the line at some
// unrelated rate.
DWORD DivisorOf(DWORD baud, BYTE* prescaler) {
  *prescaler = 0;
  if (baud >= RateCodeFirst && baud <= RateCodeLast) {
    *prescaler = MCR_PRESCALER;
    return RateCodeDivisors[baud - RateCodeFirst];
  }
  if (baud <= 1) return 0;
  DWORD q = UART_MAX_BAUD / baud;
  DWORD divisor = q;
  if (q % 4 == 0) {
    divisor = q / 4;
    *prescaler = MCR_PRESCALER;
  }
  if (divisor > 0xFFFF) return 0;
  return divisor;
}

// What the receive side needs to know about the character format: open calls
// it for the 8N1 it stores, settings that carry the format call it again.
void SetReceiveMasks(PortRecord* port) {
  _DCB& dcb = port->Dcb;
  port->RxDataMask = (BYTE)((1u << dcb.ByteSize) - 1);
  if (dcb.Parity == 0) {
    // Without parity a parity error cannot happen; it is not reported.
    port->LineErrorMask = LineErrorsNoParity;
    dcb.BitMask &= ~fParity;
  } else {
    port->LineErrorMask = LineErrorsWithParity;
  }
}

BOOL PortSetCommState(PortData* hPort, _DCB* dcb, DWORD actionMask) {
  PortRecord* port = RecordOf(hPort);
  DWORD regs = port->ChannelRegs;

  if ((hPort->LossByte & PortTakenByOther) && !ReclaimPort(port)) {
    hPort->dwLastError = (DWORD)IE_DEFAULT;
    return 0;
  }
  LONG error = Validate(port, dcb, actionMask);
  if (error) {
    hPort->dwLastError = (DWORD)error;
    return 0;
  }

  // No interrupts from the channel while it is reprogrammed. A THR-empty
  // interrupt still enabled owes the client EV_TXEMPTY once the last
  // characters have left; the kick at the end brings it back.
  const BOOL txEmptyOwed = (ReadReg(regs, REG_IER) & IER_THRI) != 0;
  WriteReg(regs, REG_IER, 0);
  BOOL rateChanged = dcb->BaudRate != port->Dcb.BaudRate;
  TakeSelectedFields(port, dcb, actionMask);
  if (actionMask & SetLineTimeouts) SetLineWaitMask(port);

  if (actionMask & (SetBaudRate | SetLineFormat)) {
    BYTE lcr = 0;
    LineControlOf(port->Dcb.ByteSize, port->Dcb.Parity, port->Dcb.StopBits, &lcr);
    if (actionMask & SetLineFormat) SetReceiveMasks(port);
    if (actionMask & SetBaudRate)
      ApplyBaudRate(port, regs, lcr);
    else
      WriteReg(regs, REG_LCR, lcr);
  }
  if (actionMask & SetBitMask) ApplyHandshake(port, regs);
  port->XoffPoint = hPort->QInSize - port->Dcb.XoffLim;

  // The FIFOs and the settle time cost 200 ms; only the first setup of an open
  // and a change of rate need them.
  const BOOL fifosProgrammed = !(port->OpenFlags & Configured) || rateChanged;
  if (fifosProgrammed) ProgramFifos(port, regs);

  // The first read after a change may still carry change bits; the second is the
  // lines' settled state.
  ReadReg(regs, REG_MSR);
  BYTE msr = ReadReg(regs, REG_MSR);
  *port->MSRShadowPtr = msr;

  port->HoldFlags = HoldsKeptAcross(port->HoldFlags, actionMask);
  CheckOutputLines(port, msr);

  DWORD flags = DisableInterrupts();
  WriteReg(regs, REG_IER, IerWhenConfigured);
  // Clear what the reprogramming may have left pending. Without the FIFO
  // programming the receive FIFO still holds characters that arrived at the
  // settings in force: reading RHR would drop one unreported, and reading LSR
  // would clear its error bits, so the receive interrupt takes them instead.
  // After it, the line status latched for a character the drain threw away
  // would fall on the next good one.
  if (fifosProgrammed) {
    ReadReg(regs, REG_LSR);
    ReadReg(regs, REG_RHR);
    port->PendingLineStatus = 0;
  }
  // Data queued before the settings changed, an XON still owed, a
  // PortTransmitChar character or an EV_TXEMPTY still to come is not left
  // stranded: the kick raises a THR-empty interrupt, and the holds just
  // decided apply to it.
  if (hPort->QOutCount != 0 || (port->HoldFlags & XonPending) || (port->PortFlags & ImmediatePending) ||
      txEmptyOwed)
    KickTransmitter(port);
  RestoreInterrupts(flags);

  hPort->dwLastError = 0;
  port->OpenFlags |= Configured;
  return 1;
}

BOOL PortGetCommState(PortData* hPort, _DCB* dcb) {
  const BYTE* from = reinterpret_cast<const BYTE*>(&RecordOf(hPort)->Dcb);
  BYTE* to = reinterpret_cast<BYTE*>(dcb);
  for (DWORD i = 0; i < sizeof(_DCB); i++) to[i] = from[i];
  hPort->dwLastError = 0;
  return 1;
}
