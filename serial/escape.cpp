// Escape functions: modem lines, break, simulated XON/XOFF, the interrupt
// query, per-open switches of the receive side, peeking at the receive ring
// and re-applying the stored settings. Only the low 8 bits of a function code
// count.
#include "serial/driver.h"

namespace {

// "Extended function not supported": left in dwLastError by every code that
// is not one of the line and modem escapes, accepted or not.
const DWORD IE_EXTINVALID = (DWORD)-20;

enum : DWORD {
  ESC_LINE_LAST = 13,     // 0..13: line and modem escapes
  ESC_GETIRQ = 10,
  ESC_GETIRQ2 = 11,
  ESC_SWITCH_FIRST = 16,  // 16..21: per-open switches
  ESC_SWITCH_LAST = 21,
  ESC_QUIET_FIRST = 28,   // 28..39: accepted, nothing to report
  ESC_QUIET_LAST = 39,
  ESC_REAPPLY = 34,
  ESC_PEEK = 200,
};

// --- Line and modem escapes: one register read-modify-write or a hold flag,
// run with interrupts disabled.
typedef void (*LineEscape)(PortRecord* port, DWORD regs);

void SetRegBits(DWORD regs, DWORD reg, BYTE bits) { WriteReg(regs, reg, (BYTE)(ReadReg(regs, reg) | bits)); }
void ClearRegBits(DWORD regs, DWORD reg, BYTE bits) { WriteReg(regs, reg, (BYTE)(ReadReg(regs, reg) & ~bits)); }

void NoLineAction(PortRecord*, DWORD) {}
// Output stops at the next transmit interrupt, as if XOFF had been received.
void SetXoff(PortRecord* port, DWORD) { port->HoldFlags |= XoffReceived; }
void SetXon(PortRecord* port, DWORD) {
  port->HoldFlags &= (BYTE)~XoffReceived;
  KickTransmitter(port);
}
// The input flow control keeps lowering and raising its lines by its own rules.
void SetRts(PortRecord*, DWORD regs) { SetRegBits(regs, REG_MCR, MCR_RTS); }
void ClrRts(PortRecord*, DWORD regs) { ClearRegBits(regs, REG_MCR, MCR_RTS); }
void SetDtr(PortRecord*, DWORD regs) { SetRegBits(regs, REG_MCR, MCR_DTR); }
void ClrDtr(PortRecord*, DWORD regs) { ClearRegBits(regs, REG_MCR, MCR_DTR); }
// The break starts at once; the transmit interrupt feeds nothing while it lasts.
void BreakOnAction(PortRecord* port, DWORD regs) {
  port->HoldFlags |= BreakOn;
  SetRegBits(regs, REG_LCR, LCR_BREAK);
}
// Data queued during the break follows without a further write.
void BreakOffAction(PortRecord* port, DWORD regs) {
  port->HoldFlags &= (BYTE)~BreakOn;
  ClearRegBits(regs, REG_LCR, LCR_BREAK);
  KickTransmitter(port);
}

const LineEscape LineEscapes[ESC_LINE_LAST + 1] = {
    NoLineAction,    // 0
    SetXoff,         // 1 SETXOFF
    SetXon,          // 2 SETXON
    SetRts,          // 3 SETRTS
    ClrRts,          // 4 CLRRTS
    SetDtr,          // 5 SETDTR
    ClrDtr,          // 6 CLRDTR
    NoLineAction,    // 7 RESETDEV
    NoLineAction,    // 8
    NoLineAction,    // 9
    NoLineAction,    // 10 interrupt query
    NoLineAction,    // 11 interrupt query
    BreakOnAction,   // 12
    BreakOffAction,  // 13
};

// --- Per-open switches: single fields, no interrupt bracket needed.
typedef void (*SwitchEscape)(PortRecord* port, DWORD inData);

void TimerLogicOffSwitch(PortRecord* port, DWORD) { port->OpenFlags |= TimerLogicOff; }
void TimerLogicOnSwitch(PortRecord* port, DWORD) { port->OpenFlags &= (BYTE)~TimerLogicOff; }
void IgnoreErrorsSwitch(PortRecord* port, DWORD) { port->OpenFlags |= IgnoreErrorsOnRead; }
void ReceiveTimeCellSwitch(PortRecord* port, DWORD inData) {
  if (inData) port->LastRxTimePtr = PtrOf<DWORD>(inData);
}

const SwitchEscape SwitchEscapes[ESC_SWITCH_LAST - ESC_SWITCH_FIRST + 1] = {
    TimerLogicOffSwitch,    // 16
    0,                      // 17: refused
    0,                      // 18: refused
    ReceiveTimeCellSwitch,  // 19
    IgnoreErrorsSwitch,     // 20
    TimerLogicOnSwitch,     // 21
};

BOOL Peek(PortRecord* port, DWORD* outData) {
  const PortData& d = port->Data;
  port->Data.dwLastError = 0;
  if (d.QInCount == 0) return 0;
  // QInGet never rests at QInSize, so it always names the oldest byte.
  if (outData) *reinterpret_cast<BYTE*>(outData) = PtrOf<BYTE>(d.QInAddr)[d.QInGet];
  return 1;
}

BOOL LineEscapeFunction(PortRecord* port, DWORD code, DWORD* outData) {
  port->Data.dwLastError = 0;
  DWORD flags = DisableInterrupts();
  LineEscapes[code](port, port->ChannelRegs);
  DWORD result = port->Data.dwCommError;
  if (code == ESC_GETIRQ || code == ESC_GETIRQ2) result = (DWORD)port->IrqNumber << 16;  // no I/O base
  RestoreInterrupts(flags);
  if (outData) *outData = result;
  return 1;
}

// Re-applying the stored settings passes the stored baud rate, so on a
// configured port it reprograms no FIFOs and is short enough to run with
// interrupts disabled. Before the first successful settings of the open it
// would run the FIFO programming with its 200 ms settle; interrupts are then
// left as the caller had them: the channel raises none while its IER is 0
// during the reprogramming, and the other channels of the line keep being
// served.
void ReapplySettings(PortRecord* port) {
  if (!(port->OpenFlags & Configured)) {
    (void)PortSetCommState(&port->Data, &port->Dcb, 0xFFFFFFFF);
    return;
  }
  DWORD flags = DisableInterrupts();
  (void)PortSetCommState(&port->Data, &port->Dcb, 0xFFFFFFFF);
  RestoreInterrupts(flags);
}

}  // namespace

BOOL PortEscapeFunction(PortData* hPort, DWORD function, DWORD inData, DWORD* outData) {
  PortRecord* port = RecordOf(hPort);
  const DWORD code = function & 0xFF;
  hPort->dwLastError = IE_EXTINVALID;

  if (code == ESC_PEEK) return Peek(port, outData);
  if (code >= ESC_SWITCH_FIRST && code <= ESC_SWITCH_LAST) {
    SwitchEscape sw = SwitchEscapes[code - ESC_SWITCH_FIRST];
    if (!sw) return 0;
    sw(port, inData);
    return 1;
  }
  if (code <= ESC_LINE_LAST) return LineEscapeFunction(port, code, outData);
  if (code >= ESC_QUIET_FIRST && code <= ESC_QUIET_LAST) {
    if (outData) *outData = 0;
    if (code == ESC_REAPPLY) ReapplySettings(port);
    return 1;
  }
  return 0;
}
