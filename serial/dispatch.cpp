// Interrupt dispatch: VPICD calls HwIntProc for a line shared by every open port
// of this driver on that interrupt number; each port's channel is serviced until
// its UART reports nothing more.
#include "serial/driver.h"

// Indexed by (ISR AND 7) / 2; the receive time-out (ISR 0x0C) lands on the
// receive entry with receive data.
const CauseHandler IirDispatch[4] = {
    ModemStatusInterrupt,
    TransmitInterrupt,
    ReceiveInterrupt,
    LineStatusInterrupt,
};

namespace {

enum : BYTE { LOSS_BIT = 0x01 };
enum : DWORD { CONTENTION_RECORD_MASK = 0x0000FF00 };

// Toggling THR-empty in IER makes the UART raise the cause again while the
// holding register is empty: that restarts a transmitter that went idle while a
// handler was adding to the queue. The toggle is done twice over.
void KickTx(PortRecord* port, DWORD regs) {
  if (port->Data.QOutCount == 0) return;
  for (int i = 0; i < 2; ++i) {
    BYTE ier = ReadReg(regs, REG_IER);
    WriteReg(regs, REG_IER, ier & ~IER_THRI);
    WriteReg(regs, REG_IER, ier | IER_THRI);
  }
}

// Filters the events the handlers recorded, tells the client about new ones and
// stamps the contention record with the time of this service.
void LeaveChannel(PortRecord* port, DWORD eventsBefore) {
  ReportNewEvents(port, eventsBefore);
  // Handles below 0x100 are not addresses of a contention record.
  if (port->ContentionHandle & CONTENTION_RECORD_MASK)
    *PtrOf<DWORD>(port->ContentionHandle + CONTENTION_ACTIVITY_OFFSET) = Get_Last_Updated_System_Time();
}

// Whether the board's INT0 shows an interrupt of the port's channel. A pass
// over a shared line reads it for every open port and mostly finds nothing, so
// the test is made where the pass is, and only a channel with something
// pending costs a call into its service.
inline BOOL ChannelPending(const PortRecord* port) {
  return (ReadReg(port->BoardRegs, REG_INT0) & port->Int0Bit) != 0;
}

// ServicePort once INT0 has shown the channel's interrupt.
BOOL ServicePendingPort(PortRecord* port) {
  if (port->Data.LossByte & LOSS_BIT) return FALSE;
  DWORD regs = port->ChannelRegs;
  BYTE isr = ReadReg(regs, REG_ISR);
  if (isr & ISR_NO_INT) return FALSE;

  DWORD eventsBefore = *port->EventWordPtr;
  do {
    if (IirDispatch[(isr & 7) >> 1](port, regs) == KickTxThenNextCause) KickTx(port, regs);
    isr = ReadReg(regs, REG_ISR);
  } while (!(isr & ISR_NO_INT));
  LeaveChannel(port, eventsBefore);
  return TRUE;
}

// Several ports on one line: keep passing over the chain until a whole pass
// finds nothing, so a channel that becomes ready again during the service of
// another is not left asserting the line after the end of interrupt.
BOOL ServiceChain(IrqLine* line) {
  BOOL any = FALSE;
  BOOL serviced;
  do {
    serviced = FALSE;
    for (PortRecord* port = line->FirstOpenPort; port; port = port->NextOnIrq)
      if (ChannelPending(port) && ServicePendingPort(port)) serviced = TRUE;
    any = any || serviced;
  } while (serviced);
  return any;
}

}  // namespace

BOOL ServicePort(PortRecord* port) { return ChannelPending(port) && ServicePendingPort(port); }

void ReportNewEvents(PortRecord* port, DWORD eventsBefore) {
  DWORD events = *port->EventWordPtr & port->EventMask;
  *port->EventWordPtr = events;
  if ((port->NotifyFlags & EventNotifyOn) && (events & ~eventsBefore)) NotifyClient(port, CN_EVENT);
}

BOOL HwIntProc(HIRQ irq, VMHANDLE vm, DWORD refData) {
  (void)vm;
  IrqLine* line = PtrOf<IrqLine>(refData);
  PortRecord* first = line->FirstOpenPort;
  if (!first) return FALSE;
  BOOL serviced = line->OpenCount <= 1 ? ServicePort(first) : ServiceChain(line);
  if (!serviced) return FALSE;
  VPICD_Phys_EOI(irq);
  // A line that was masked when we took it is ours alone; otherwise the other
  // handlers of the shared line get to look at it too.
  return line->WasMasked != 0;
}
