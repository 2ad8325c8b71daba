// The port record: one per UART channel, and at the same time the port handle
// VCOMM passes to every port function. It starts with VCOMM's PortData header,
// then holds the stored ring-0 _DCB and the driver's own state. IrqLine is shared
// by every port on one interrupt number and carries the chain of open ports that
// the interrupt dispatch walks.
#pragma once

#include "platform/platform.h"

struct IrqLine;

struct PortRecord {
  // --- VCOMM's header and the stored settings (platform layouts) -------------
  PortData Data;
  _DCB Dcb;

  // --- The driver's own fields -------------------------------------------------
  BYTE TxTriggerLevel;     // TriggerLevel byte 0: transmit fill level, TXTRG at open
  BYTE RxTriggerLevel;     // TriggerLevel byte 1: RXTRG
  BYTE TriggerSpare[2];    // TriggerLevel bytes 2 and 3, only written back
  NOTIFY_PROC EventCallBack;
  BYTE NotifyFlags;
  NOTIFY_PROC ReadCallBack;
  DWORD ReadRefData;
  NOTIFY_PROC WriteCallBack;
  DWORD WriteRefData;
  DWORD ReadThreshold;     // CN_RECEIVE at or above; 0xFFFFFFFF = none
  DWORD WriteThreshold;    // CN_TRANSMIT below; 0 = none
  DWORD XoffPoint;         // QInSize - XoffLim
  DWORD EventMask;
  DWORD* EventWordPtr;
  BYTE* MSRShadowPtr;
  BYTE PortFlags;
  BYTE LineErrorMask;
  BYTE RxDataMask;
  BYTE ImmediateChar;
  BYTE HoldFlags;
  BYTE RxHandshakeLines;   // MCR bits lowered for input flow control
  BYTE TxHandshakeLines;   // MSR bits that must be up to send
  BYTE LineWaitMask;       // MSR bits waited for before a queued write
  BYTE PendingLineStatus;  // LSR latched by the line-status interrupt
  DWORD EnqEtxCount;
  DWORD ContentionHandle;
  HIRQ IrqHandle;
  DWORD EventRefData;
  BYTE OpenFlags;
  BYTE IrqNumber;
  IrqLine* IrqLinePtr;
  char* PortNameCopy;
  BYTE FifoControlBits;
  CONTENTION_HANDLER ContentionHandler;
  DWORD ContentionResource;
  DWORD* LastRxTimePtr;
  PortRecord* NextOnIrq;
  DWORD BoardRegs;         // linear address of the board's register window
  DWORD ChannelRegs;       // BoardRegs + 0x200 * channel
  BYTE Int0Bit;            // 1 << channel
  BYTE PrescalerFlag;      // MCR_PRESCALER while the divide-by-4 clock is used
};

struct IrqLine {
  BYTE Irq;
  BYTE OpenCount;
  BYTE WasMasked;          // VPICD_STAT_PHYS_MASK when the line was masked before we took it
  HIRQ IrqHandle;
  PortRecord* FirstOpenPort;
};

// PortFlags.
enum : BYTE {
  NoFifo = 0x02,            // the FIFOs are never used
  FifoProbed = 0x04,        // FIFO use decided; no further probe
  FifoOnAtOpen = 0x08,      // close leaves FCR = 0x87
  NoTxFifo = 0x10,          // transmit one byte per interrupt
  EofReceived = 0x20,       // same bit as _COMSTAT fEof
  ImmediatePending = 0x40,  // same bit as _COMSTAT fTxim
  FifoOff = 0x80,           // FIFOs off for the current settings
};

// HoldFlags.
enum : BYTE {
  AckOwed = 0x01,           // a peer's ENQ/ETX arrived while the ring was too full to answer
  RxLinesLowered = 0x02,
  XonPending = 0x04,
  XoffReceived = 0x08,      // same bit as _COMSTAT fXoffHold
  XoffSent = 0x10,          // same bit as _COMSTAT fXoffSent
  TxLinesDown = 0x20,
  BreakOn = 0x40,
  LinesDownAtSetup = 0x80,
};

// OpenFlags.
enum : BYTE {
  Closing = 0x01,
  OwnTxBuffer = 0x04,
  OwnRxBuffer = 0x08,
  TxQueuePresent = 0x10,
  TimerLogicOff = 0x20,
  IgnoreErrorsOnRead = 0x40,
  Configured = 0x80,
};

// NotifyFlags.
enum : BYTE {
  RxNotified = 0x01,
  TxNotified = 0x02,
  EventNotifyOn = 0x40,
  RxIdleTick = 0x80,
};

// _DCB BitMask bits this driver acts on.
enum : DWORD {
  fBinary = 0x00000001,
  fRTSDisable = 0x00000002,
  fParity = 0x00000004,
  fOutXCTSFlow = 0x00000008,
  fOutXDSRFlow = 0x00000010,
  fEnqAck = 0x00000020,
  fEtxAck = 0x00000040,
  fDTRDisable = 0x00000080,
  fOutX = 0x00000100,
  fInX = 0x00000200,
  fPErrChar = 0x00000400,
  fNullStrip = 0x00000800,
  fDTRFlow = 0x00002000,
  fRTSFlow = 0x00004000,
  fNoLineCheck = 0x00008000,
};

// _COMSTAT BitMask bits.
enum : DWORD {
  fCtsHold = 0x01,
  fDsrHold = 0x02,
  fRlsdHold = 0x04,
  fXoffHold = 0x08,
  fXoffSent = 0x10,
  fEof = 0x20,
  fTxim = 0x40,
};

static_assert(offsetof(PortRecord, Dcb) == sizeof(PortData), "the stored _DCB follows the PortData header");

// The record as a port handle and back.
inline PortRecord* RecordOf(PortData* hPort) { return reinterpret_cast<PortRecord*>(hPort); }
