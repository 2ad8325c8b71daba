// Port open, queue setup and close: one cycle of a port that DriverControl
// announced, with the contention calls and the interrupt line's virtualisation.
#include "serial/driver.h"

namespace {

enum : DWORD {
  NO_READ_THRESHOLD = 0xFFFFFFFF,
  NO_FLOW_LIMIT = 0xFFFFFFFF,
  IRET_TIME_OUT = 500,
  DRAIN_GIVE_UP_MS = 250,   // close stops waiting after this long without progress
  TX_IDLE_WAIT_MS = 200,
  MAX_TRIGGER = 64,
  DEFAULT_TX_TRIGGER = 13,  // used when the registry asks for more than the FIFO holds
  DEFAULT_RX_TRIGGER = 51,
  LOSS_BIT = 0x01,          // LossByte: another owner holds the port
};

enum : LONG { DRAIN_GAVE_UP = -2 };

// One descriptor, filled anew for each line this driver virtualises.
VPICD_IRQ_Descriptor IrqDescriptor;

BYTE FoldCase(BYTE c) { return (c >= 'a' && c <= 'z') ? static_cast<BYTE>(c - 'a' + 'A') : c; }

BOOL SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (FoldCase(static_cast<BYTE>(*a)) != FoldCase(static_cast<BYTE>(*b))) return FALSE;
    if (!*a) return TRUE;
  }
}

PortRecord* FindPort(const char* portName) {
  for (PortRecord* port = static_cast<PortRecord*>(List_Get_First(PortList)); port;
       port = static_cast<PortRecord*>(List_Get_Next(PortList, port)))
    if (port->PortNameCopy && SameName(port->PortNameCopy, portName)) return port;
  return 0;
}

PortData* FailOpen(LONG* error, LONG code) {
  if (error) *error = code;
  return 0;
}

// The first open port of a line virtualises it; later ones only join the chain
// that the interrupt procedure walks.
BOOL ConnectIrqLine(PortRecord* port) {
  IrqLine* line = port->IrqLinePtr;
  port->NextOnIrq = 0;
  if (line->OpenCount > 0) {
    DWORD flags = DisableInterrupts();
    port->IrqHandle = line->IrqHandle;
    line->OpenCount++;
    PortRecord** link = &line->FirstOpenPort;
    while (*link) link = &(*link)->NextOnIrq;
    *link = port;
    RestoreInterrupts(flags);
    return TRUE;
  }

  IrqDescriptor.VID_IRQ_Number = port->IrqNumber;
  IrqDescriptor.VID_Options = VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA;
  IrqDescriptor.VID_Hw_Int_Proc = ProcAddr(HwIntProc);
  IrqDescriptor.VID_Virt_Int_Proc = 0;
  IrqDescriptor.VID_EOI_Proc = 0;
  IrqDescriptor.VID_Mask_Change_Proc = 0;
  IrqDescriptor.VID_IRET_Proc = 0;
  IrqDescriptor.VID_IRET_Time_Out = IRET_TIME_OUT;
  IrqDescriptor.VID_Hw_Int_Ref = LinearOf(line);
  HIRQ irq = VPICD_Virtualize_IRQ(&IrqDescriptor);
  if (!irq) return FALSE;
  line->FirstOpenPort = port;
  line->IrqHandle = irq;
  port->IrqHandle = irq;
  line->OpenCount = 1;
  line->WasMasked = static_cast<BYTE>(VPICD_Get_Complete_Status(irq, SysVM) & VPICD_STAT_PHYS_MASK);
  return TRUE;
}

// Both rings empty: counts and indexes back to 0.
void EmptyQueues(PortRecord* port) {
  port->Data.QInCount = 0;
  port->Data.QInGet = 0;
  port->Data.QInPut = 0;
  port->Data.QOutCount = 0;
  port->Data.QOutGet = 0;
  port->Data.QOutPut = 0;
}

void ResetOpenState(PortRecord* port) {
  EmptyQueues(port);
  port->HoldFlags = 0;
  port->OpenFlags = 0;
  port->Data.LossByte = 0;
  port->WriteThreshold = 0;
  port->NotifyFlags = 0;
  port->ReadThreshold = NO_READ_THRESHOLD;
  port->Dcb.XonLim = NO_FLOW_LIMIT;
  port->Dcb.XoffLim = NO_FLOW_LIMIT;
  port->Dcb.BitMask = fBinary;
}

// The rate the channel was left at, so that a client that asks before setting
// one sees the truth.
DWORD ReadBaudRate(DWORD regs) {
  BYTE lcr = ReadReg(regs, REG_LCR);
  WriteReg(regs, REG_LCR, lcr | LCR_DLAB);
  DWORD divisor = ReadReg(regs, REG_DLL) | (static_cast<DWORD>(ReadReg(regs, REG_DLM)) << 8);
  WriteReg(regs, REG_LCR, lcr);
  if (divisor == 0) return 0;
  DWORD rate = UART_MAX_BAUD / divisor;
  if (ReadReg(regs, REG_MCR) & MCR_PRESCALER) rate >>= 2;
  return rate;
}

// A level the FIFO cannot hold falls back to the driver's default for it.
BYTE TriggerOrDefault(BYTE level, BYTE fallback) { return level <= MAX_TRIGGER ? level : fallback; }

// Trigger table D takes the FIFO levels from TXTRG and RXTRG, which only the
// enhanced register set reaches. OUT2 gates the channel's interrupt output.
void PrepareChannel(PortRecord* port) {
  DWORD regs = port->ChannelRegs;
  WriteReg(regs, REG_EFR, ReadReg(regs, REG_EFR) | EFR_ENHANCED);
  WriteReg(regs, REG_FCTR, ReadReg(regs, REG_FCTR) | FCTR_TRIGGER_TABLE_D);
  WriteReg(regs, REG_TXTRG, TriggerOrDefault(port->TxTriggerLevel, DEFAULT_TX_TRIGGER));
  WriteReg(regs, REG_RXTRG, TriggerOrDefault(port->RxTriggerLevel, DEFAULT_RX_TRIGGER));
  WriteReg(regs, REG_MCR, ReadReg(regs, REG_MCR) | MCR_OUT2);
}

// Receive queue of PortSetup; runs with interrupts off so the receive handler
// never sees a half-switched queue.
BOOL SetupRxQueue(PortRecord* port, BYTE* buffer, DWORD size) {
  if (buffer) {
    if (port->OpenFlags & OwnRxBuffer) {
      _HeapFree(PtrOf<void>(port->Data.QInAddr), 0);
      port->OpenFlags &= ~OwnRxBuffer;
    }
    port->Data.QInAddr = LinearOf(buffer);
  } else if (port->OpenFlags & OwnRxBuffer) {
    void* grown = _HeapReAllocate(PtrOf<void>(port->Data.QInAddr), size, 0);
    if (!grown) return FALSE;
    port->Data.QInAddr = LinearOf(grown);
  } else {
    void* block = _HeapAllocate(size, 0);
    if (!block) return FALSE;
    port->Data.QInAddr = LinearOf(block);
    port->OpenFlags |= OwnRxBuffer;
  }
  port->Data.QInSize = size;
  return TRUE;
}

void DropOwnRxBuffer(PortRecord* port) {
  if (!(port->OpenFlags & OwnRxBuffer)) return;
  _HeapFree(PtrOf<void>(port->Data.QInAddr), 0);
  port->OpenFlags &= ~OwnRxBuffer;
  port->Data.QInAddr = 0;
  port->Data.QInSize = 0;
}

void DropOwnTxBuffer(PortRecord* port) {
  if (!(port->OpenFlags & OwnTxBuffer)) return;
  _HeapFree(PtrOf<void>(port->Data.QOutAddr), 0);
  port->OpenFlags &= ~OwnTxBuffer;
}

BOOL SetupTxQueue(PortRecord* port, BYTE* buffer, DWORD size) {
  DWORD address;
  if (buffer) {
    DropOwnTxBuffer(port);
    address = LinearOf(buffer);
  } else if (size == 0) {
    // No ring: PortWrite sends straight from the caller's buffer.
    DropOwnTxBuffer(port);
    port->Data.QOutAddr = 0;
    port->Data.QOutSize = 0;
    port->OpenFlags &= ~TxQueuePresent;
    return TRUE;
  } else if (port->OpenFlags & OwnTxBuffer) {
    void* grown = _HeapReAllocate(PtrOf<void>(port->Data.QOutAddr), size, 0);
    if (!grown) return FALSE;
    address = LinearOf(grown);
  } else {
    void* block = _HeapAllocate(size, 0);
    if (!block) {
      // Half a setup is no setup: the receive buffer the driver just made goes too.
      DropOwnRxBuffer(port);
      return FALSE;
    }
    address = LinearOf(block);
    port->OpenFlags |= OwnTxBuffer;
  }
  port->OpenFlags |= TxQueuePresent;
  port->Data.QOutAddr = address;
  port->Data.QOutSize = size;
  return TRUE;
}

// What the transmit interrupt still has to write: the queued bytes and the XON
// that releasing input flow at close scheduled. Shutting the channel down
// switches the transmit interrupt off, so an XON not yet written by then would
// never go out and the peer we held with XOFF would stay stopped. In the
// ENQ/ACK and ETX/ACK protocols the transmit interrupt never sends it, and
// while another owner holds the port it cannot.
DWORD OutputStillOwed(PortRecord* port) {
  DWORD owed = port->Data.QOutCount;
  if ((port->HoldFlags & XonPending) && !(port->Dcb.BitMask & (fEnqAck | fEtxAck)) &&
      !(port->Data.LossByte & LOSS_BIT))
    owed++;
  return owed;
}

// Waits, with interrupts on so the transmit interrupt can empty the queue,
// until the queue stops shrinking for the give-up time. The result speaks of
// the queue alone: an XON that could not be written does not make it -2.
LONG DrainTxQueue(PortRecord* port) {
  if (port->HoldFlags & LinesDownAtSetup) return DRAIN_GAVE_UP;
  DWORD count = OutputStillOwed(port);
  if (count == 0) return 0;
  DWORD start = Get_System_Time();
  for (;;) {
    DWORD now = Get_System_Time();
    DWORD current = OutputStillOwed(port);
    if (current != count) {
      count = current;
      if (count == 0) return 0;
      start = now;
    } else if (now - start >= DRAIN_GIVE_UP_MS) {
      return port->Data.QOutCount ? DRAIN_GAVE_UP : 0;
    }
  }
}

// Takes the port off its interrupt line; the last port of a line hands the line
// back to the platform with the mask state it had before this driver took it.
void DisconnectIrqLine(PortRecord* port) {
  IrqLine* line = port->IrqLinePtr;
  line->OpenCount--;
  if (line->OpenCount > 0) {
    DWORD flags = DisableInterrupts();
    PortRecord** link = &line->FirstOpenPort;
    while (*link && *link != port) link = &(*link)->NextOnIrq;
    if (*link) *link = port->NextOnIrq;
    port->NextOnIrq = 0;
    RestoreInterrupts(flags);
    UnmaskIrq(port);
    port->IrqHandle = 0;
    return;
  }
  if (VPICD_Get_Virtualization_Count(port->IrqNumber) > 1 || line->WasMasked == 0) UnmaskIrq(port);
  DWORD flags = DisableInterrupts();
  HIRQ irq = port->IrqHandle;
  port->IrqHandle = 0;
  line->IrqHandle = 0;
  line->FirstOpenPort = 0;
  port->NextOnIrq = 0;
  RestoreInterrupts(flags);
  VPICD_Force_Default_Behavior(irq);
}

// A transmitter still busy after the wait holds the loopback byte: the baud
// generator is stopped (divisor 0, as a channel nobody set a rate on is left).
// Once loopback is off, that byte would go out on the line the moment the next
// owner sets a rate, a character no program wrote; resetting the transmit FIFO
// drops it. With the FIFOs off the reset needs them switched on for the write,
// and switching them off again empties them as well.
void DropStuckLoopbackByte(PortRecord* port) {
  DWORD regs = port->ChannelRegs;
  if ((ReadReg(regs, REG_LSR) & LSR_TX_IDLE) == LSR_TX_IDLE) return;
  if (port->PortFlags & FifoOnAtOpen) {
    WriteReg(regs, REG_FCR, FCR_CLOSE_FIFOS_ON);
  } else {
    WriteReg(regs, REG_FCR, FCR_ENABLE | FCR_CLEAR_TX);
    WriteReg(regs, REG_FCR, 0x00);
  }
}

// Below 4800 bit/s the FIFOs are off, so the holding and the shift register
// can still hold a character each when the queue is empty. At the slowest
// rates (110 bit/s with a 12-bit frame, and below) those two take longer than
// 200 ms, and the wait lasts as long as they do.
DWORD TxIdleWaitMs(const PortRecord* port) {
  BYTE prescaler;
  const DWORD divisor = DivisorOf(port->Dcb.BaudRate, &prescaler);
  if (divisor == 0) return TX_IDLE_WAIT_MS;
  const _DCB& d = port->Dcb;
  const DWORD bits = 1 + d.ByteSize + (d.Parity ? 1 : 0) + (d.StopBits ? 2 : 1);
  const DWORD clocksPerBit = 16 * divisor * (prescaler ? 4 : 1);
  const DWORD twoCharactersMs = (2 * bits * clocksPerBit) / (UART_CLOCK_HZ / 1000) + 1;
  return twoCharactersMs > TX_IDLE_WAIT_MS ? twoCharactersMs : TX_IDLE_WAIT_MS;
}

}  // namespace

PortData* PortOpen(const char* portName, DWORD vmId, LONG* error) {
  (void)vmId;
  PortRecord* port = FindPort(portName);
  if (!port) return FailOpen(error, IE_HARDWARE);
  if (!port->ChannelRegs || !port->IrqLinePtr) return FailOpen(error, IE_HARDWARE);
  if (port->Data.ValidPortData == PORT_OPEN_SIGNATURE) return FailOpen(error, IE_OPEN);
  if (!AcquirePort(port)) return FailOpen(error, IE_OPEN);

  DWORD regs = port->ChannelRegs;
  // Bits 4 and 5 of ISR always read 0 on the chip; a board that is not there
  // reads all ones.
  if (ReadReg(regs, REG_ISR) & ISR_PRESENCE_MASK) {
    ReleasePort(port);
    return FailOpen(error, IE_HARDWARE);
  }
  ResetOpenState(port);
  port->Dcb.BaudRate = ReadBaudRate(regs);
  port->Dcb.ByteSize = 8;
  // A client whose first settings leave the format out runs the line with
  // these 8 bits and no parity, so the receive side masks characters to 8 bits
  // and reports overrun, framing and break from here on, not nothing.
  SetReceiveMasks(port);
  // Likewise a client whose first settings leave the rate out keeps the rate
  // read above, prescaler included, when the modem control is rewritten.
  port->PrescalerFlag = (BYTE)(ReadReg(regs, REG_MCR) & MCR_PRESCALER);
  if (ReadReg(regs, REG_ISR) & ISR_FIFOS_ON) port->PortFlags |= FifoOnAtOpen;
  port->LastRxTimePtr = &port->Data.dwLastReceiveTime;
  port->EventWordPtr = &port->Data.dwDetectedEvents;
  port->MSRShadowPtr = &port->Data.bMSRShadow;
  port->PortFlags = static_cast<BYTE>((port->PortFlags & ~(EofReceived | ImmediatePending)) | FifoOff);
  port->Data.dwCommError = 0;

  // Joining the line's chain comes last: an interrupt that another port of the
  // line raises from here on runs the dispatch over this port as well, and the
  // handlers need the record's per-open state and pointers to be in place.
  if (!ConnectIrqLine(port)) {
    ReleasePort(port);
    return FailOpen(error, IE_HARDWARE);
  }
  if (error) *error = 0;
  port->Data.dwLastError = 0;

  PrepareChannel(port);
  UnmaskIrq(port);
  return &port->Data;
}

BOOL PortSetup(PortData* hPort, BYTE* rxBuffer, DWORD rxSize, BYTE* txBuffer, DWORD txSize) {
  PortRecord* port = RecordOf(hPort);
  port->Data.dwLastError = 0;
  DWORD flags = DisableInterrupts();
  EmptyQueues(port);
  BOOL done = SetupRxQueue(port, rxBuffer, rxSize) && SetupTxQueue(port, txBuffer, txSize);
  // The high-water point is measured from the top of the queue in use.
  port->XoffPoint = port->Data.QInSize - port->Dcb.XoffLim;
  RestoreInterrupts(flags);
  // The ring is empty now: input flow control engaged on the old one is
  // released, as a purge does, or a peer we held off would send nothing more
  // and no read would ever find data to release it.
  ReleaseRxFlow(port);
  return done;
}

BOOL PortClose(PortData* hPort) {
  PortRecord* port = RecordOf(hPort);
  port->OpenFlags |= Closing;
  DWORD flags = DisableInterrupts();
  port->Data.dwCommError = 0;
  port->Data.QInCount = 0;
  RestoreInterrupts(flags);
  // The handshake lines and the XON are written to the channel: a port that
  // another owner keeps is left as that owner has it, as ShutdownPort leaves
  // its registers.
  if (!(port->Data.LossByte & LOSS_BIT) || ReclaimPort(port)) ReleaseRxFlow(port);
  LONG result = DrainTxQueue(port);
  // What the drain gave up on stays unsent: an XON arriving while the channel
  // is shut would otherwise start it again and the peer would get a piece of it.
  if (result == DRAIN_GAVE_UP) EmptyTxQueue(port);
  ShutdownPort(port);
  port->Data.dwLastError = static_cast<DWORD>(result);

  if (port->OpenFlags & OwnRxBuffer) _HeapFree(PtrOf<void>(port->Data.QInAddr), 0);
  if (port->OpenFlags & OwnTxBuffer) _HeapFree(PtrOf<void>(port->Data.QOutAddr), 0);
  port->OpenFlags |= TimerLogicOff;
  UpdateReadTimer();
  DestroyPortRecord(port);
  return TRUE;
}

// The channel is quiesced with its line masked so no handler runs against a
// half-shut channel; a port that another owner holds keeps its registers.
void ShutdownPort(PortRecord* port) {
  DWORD regs = port->ChannelRegs;
  if (!(port->Data.LossByte & LOSS_BIT) || ReclaimPort(port)) {
    WriteReg(regs, REG_IER, IER_RDI);
    WaitTxIdle(port);
    WriteReg(regs, REG_FCR, (port->PortFlags & FifoOnAtOpen) ? FCR_CLOSE_FIFOS_ON : 0x00);
    MaskIrq(port);
    // One zero byte through the internal loopback leaves the receiver and the
    // transmitter in a known state for the next owner.
    BYTE mcr = ReadReg(regs, REG_MCR);
    WriteReg(regs, REG_MCR, mcr | MCR_LOOP);
    WriteReg(regs, REG_THR, 0x00);
    WaitTxIdle(port);
    DropStuckLoopbackByte(port);
    WriteReg(regs, REG_MCR, mcr & MCR_KEEP_AT_CLOSE);
    UnmaskIrq(port);
    WriteReg(regs, REG_IER, 0x00);
    MaskIrq(port);
  }
  DisconnectIrqLine(port);
  ReleasePort(port);
}

// While another owner holds the port, the dispatch declines the channel's
// interrupts; on a level line nobody else claims, the platform masks the line
// for them. Once the port is ours again its line is unmasked, so that what is
// pending is serviced and the transfer goes on.
DWORD ContentionNotify(DWORD refData, DWORD flag) {
  PortRecord* port = PtrOf<PortRecord>(refData);
  if (flag) {
    port->Data.LossByte &= ~LOSS_BIT;
    UnmaskIrq(port);
  } else {
    port->Data.LossByte |= LOSS_BIT;
  }
  return 1;
}

BOOL AcquirePort(PortRecord* port) {
  port->ContentionHandle = 0;
  if (!port->ContentionHandler) return TRUE;
  if (!port->ContentionResource) return FALSE;
  port->ContentionHandle = port->ContentionHandler(ACQUIRE_RESOURCE, port->ContentionResource,
                                                   ProcAddr(ContentionNotify), LinearOf(port), 1);
  return port->ContentionHandle != 0;
}

void ReleasePort(PortRecord* port) {
  DWORD handle = port->ContentionHandle;
  if (!handle) return;
  port->ContentionHandle = 0;
  port->ContentionHandler(RELEASE_RESOURCE, handle, ProcAddr(ContentionNotify), 0, 0);
}

BOOL ReclaimPort(PortRecord* port) {
  if (!(port->Data.LossByte & LOSS_BIT)) return TRUE;
  if (!port->ContentionHandler) return FALSE;
  DWORD back = port->ContentionHandler(STEAL_RESOURCE, port->ContentionHandle, ProcAddr(ContentionNotify), 0, 0);
  if (back) {
    port->Data.LossByte &= ~LOSS_BIT;
    UnmaskIrq(port);  // as when the port is given back (ContentionNotify)
  }
  return back != 0;
}

void MaskIrq(PortRecord* port) {
  if (!port->IrqHandle) return;
  if (!(VPICD_Get_Complete_Status(port->IrqHandle, SysVM) & VPICD_STAT_PHYS_MASK))
    VPICD_Physically_Mask(port->IrqHandle);
}

void UnmaskIrq(PortRecord* port) {
  if (port->IrqHandle) VPICD_Physically_Unmask(port->IrqHandle);
}

void WaitTxIdle(PortRecord* port) {
  _Sti();
  const DWORD limit = TxIdleWaitMs(port);
  DWORD start = Get_Last_Updated_System_Time();
  while ((ReadReg(port->ChannelRegs, REG_LSR) & LSR_TX_IDLE) != LSR_TX_IDLE &&
         Get_Last_Updated_System_Time() - start < limit) {
  }
}
