// QXSERIAL's routines as the files of the driver share them. Each group is
// implemented in the file named in its heading.
#pragma once

#include "platform/platform.h"
#include "serial/port.h"
#include "serial/regs.h"

// --- Register access ------------------------------------------------------------
inline BYTE ReadReg(DWORD base, DWORD offset) { return _Reg_Read_Byte(base + offset); }
inline void WriteReg(DWORD base, DWORD offset, BYTE value) { _Reg_Write_Byte(base + offset, value); }

// Interrupt flag around sequences shared with the interrupt handlers.
inline DWORD DisableInterrupts() { return _Save_Flags_And_Cli(); }
inline void RestoreInterrupts(DWORD flags) { _Restore_Flags(flags); }

// --- Driver frame (control.cpp) --------------------------------------------------
extern VxD_Desc_Block QXSERIAL_DDB;
extern const char QxSerialModuleDescription[];
extern const char* const QxSerialVersionStrings[];  // file/product version, description, product name; null-terminated
extern VMHANDLE SysVM;
extern HLIST PortList;
extern HLIST IrqList;
extern const PORTFUNCTIONS PortFunctions;
DWORD QxSerialControl(DWORD Msg, DWORD Ebx, DWORD Edx, DWORD* Eax);
void DriverControl(DWORD function, DEVNODE devNode, DWORD refData, DWORD allocBase, DWORD allocIrq,
                   const char* portName);
void DestroyPortRecord(PortRecord* port);

// --- Open, close and setup (open.cpp) -------------------------------------------
PortData* PortOpen(const char* portName, DWORD vmId, LONG* error);
BOOL PortSetup(PortData* hPort, BYTE* rxBuffer, DWORD rxSize, BYTE* txBuffer, DWORD txSize);
BOOL PortClose(PortData* hPort);
DWORD ContentionNotify(DWORD refData, DWORD flag);
BOOL AcquirePort(PortRecord* port);
void ReleasePort(PortRecord* port);
BOOL ReclaimPort(PortRecord* port);
void MaskIrq(PortRecord* port);
void UnmaskIrq(PortRecord* port);
void WaitTxIdle(PortRecord* port);
void ShutdownPort(PortRecord* port);

// --- Interrupt dispatch (dispatch.cpp) -------------------------------------------
// How a cause handler leaves the channel: read ISR again, or first re-arm the
// THR-empty interrupt when data is queued.
enum Continuation { NextCause, KickTxThenNextCause };
typedef Continuation (*CauseHandler)(PortRecord* port, DWORD regs);
extern const CauseHandler IirDispatch[4];
BOOL HwIntProc(HIRQ irq, VMHANDLE vm, DWORD refData);
// Keeps the events the client asked for and tells it of new ones.
void ReportNewEvents(PortRecord* port, DWORD eventsBefore);
BOOL ServicePort(PortRecord* port);

// --- Events and notification (events.cpp) ---------------------------------------
extern HTIMEOUT ReadTimerHandle;
BOOL PortSetEventMask(PortData* hPort, DWORD mask, DWORD* eventWord);
BOOL PortGetEventMask(PortData* hPort, DWORD clearMask, DWORD* events);
BOOL PortEnableNotification(PortData* hPort, NOTIFY_PROC proc, DWORD refData);
BOOL PortSetReadCallBack(PortData* hPort, DWORD threshold, NOTIFY_PROC proc, DWORD refData);
void NotifyClient(PortRecord* port, DWORD code);
void UpdateReadTimer(void);
// Stops the read timer, also when its tick re-arms it while it is being cancelled.
void StopReadTimer(void);
void ReadTimerTick(DWORD refData);

// --- Receive (receive.cpp) ---------------------------------------------------------
Continuation ReceiveInterrupt(PortRecord* port, DWORD regs);
// Reads LSR and latches the status of the character at the head of the FIFO,
// which any LSR read clears, as the line-status handler would latch it.
BYTE ReadLsrKeepingStatus(PortRecord* port, DWORD regs);

// --- Line and modem status (status.cpp) -------------------------------------------
Continuation LineStatusInterrupt(PortRecord* port, DWORD regs);
Continuation ModemStatusInterrupt(PortRecord* port, DWORD regs);
// What an MSR value means to the port: the shadow, the events and the output
// hold by CTS and DSR. Shared by the interrupt and by PortGetModemStatus, whose
// read can take change bits before the interrupt sees them.
enum class ModemOutcome { NoOutputFlow, OutputReleased, Settled };
ModemOutcome TakeModemStatus(PortRecord* port, BYTE msr);

// --- Reading, queue status and errors (read.cpp) ---------------------------------
BOOL PortRead(PortData* hPort, BYTE* buffer, DWORD count, DWORD* read);
void ReleaseRxFlow(PortRecord* port);
void FillComStat(PortRecord* port, _COMSTAT* stat);
BOOL PortGetQueueStatus(PortData* hPort, _COMSTAT* stat);
BOOL PortClearError(PortData* hPort, _COMSTAT* stat, DWORD* errors);
BOOL PortGetModemStatus(PortData* hPort, DWORD* status);
BOOL PortGetError(PortData* hPort);

// --- Transmit (transmit.cpp) -------------------------------------------------------
BOOL PortWrite(PortData* hPort, const BYTE* buffer, DWORD count, DWORD* written);
BOOL PortTransmitChar(PortData* hPort, BYTE ch);
BOOL PortSetWriteCallBack(PortData* hPort, DWORD threshold, NOTIFY_PROC proc, DWORD refData);
void KickTransmitter(PortRecord* port);
Continuation TransmitInterrupt(PortRecord* port, DWORD regs);
Continuation RestartTransmitter(PortRecord* port);
void SendFlowCharNow(PortRecord* port, BYTE ch);
BOOL WaitForModemLines(PortRecord* port);

// --- Line settings (settings.cpp) ---------------------------------------------------
BOOL PortSetCommState(PortData* hPort, _DCB* dcb, DWORD actionMask);
BOOL PortGetCommState(PortData* hPort, _DCB* dcb);
// The divisor of a BaudRate value (a rate or a rate code), 0 when it has none,
// and whether the divide-by-4 prescaler is used.
DWORD DivisorOf(DWORD baud, BYTE* prescaler);
// RxDataMask and LineErrorMask from the stored ByteSize and Parity.
void SetReceiveMasks(PortRecord* port);

// --- Properties and configuration (properties.cpp) --------------------------------
BOOL PortGetProperties(PortData* hPort, COMMPROP* prop);
BOOL PortGetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD* size);
BOOL PortSetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD size);
BOOL PortSetModemStatusShadow(PortData* hPort, BYTE* shadow);

// --- Escape functions (escape.cpp) ---------------------------------------------------
BOOL PortEscapeFunction(PortData* hPort, DWORD function, DWORD inData, DWORD* outData);

// --- Purge (purge.cpp) ------------------------------------------------------------------
BOOL PortPurge(PortData* hPort, DWORD queue);
// Empties the transmit ring; what the transmitter already holds still goes out.
void EmptyTxQueue(PortRecord* port);
