// Communications port manager: the records a port driver shares with VCOMM, the
// port-function table, contention and the services a port driver calls.
#pragma once

#include "platform/types.h"

#pragma pack(push, 1)

// Ring-0 device control block: the line settings as VCOMM hands them to a port.
struct _DCB {
  DWORD DCBLength;
  DWORD BaudRate;
  DWORD BitMask;
  DWORD XonLim;
  DWORD XoffLim;
  WORD wFlags;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  BYTE XonChar;
  BYTE XoffChar;
  BYTE ErrorChar;
  BYTE EofChar;
  BYTE EvtChar1;
  BYTE EvtChar2;
  BYTE bReserved;
  DWORD RlsTimeout;
  DWORD CtsTimeout;
  DWORD DsrTimeout;
  DWORD TxDelay;
};

// Win32 DCB as applications see it. The flag word holds the bit fields
// fBinary(0) fParity(1) fOutxCtsFlow(2) fOutxDsrFlow(3) fDtrControl(4-5)
// fDsrSensitivity(6) fTXContinueOnXoff(7) fOutX(8) fInX(9) fErrorChar(10)
// fNull(11) fRtsControl(12-13) fAbortOnError(14).
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};

struct _COMSTAT {
  DWORD BitMask;
  DWORD cbInque;
  DWORD cbOutque;
};

struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  WORD wcProvChar[1];
  WORD wPad;
};

struct COMMCONFIG {
  DWORD dwSize;
  WORD wVersion;
  WORD wReserved;
  DCB dcb;
  DWORD dwProviderSubType;
  DWORD dwProviderOffset;
  DWORD dwProviderSize;
  WORD wcProviderData[1];
  WORD wPad;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// The header that starts every port handle; VCOMM reads it.
struct PortData {
  WORD PDLength;
  WORD PDVersion;
  DWORD PDfunctions;  // linear address of the PortFunctions table
  DWORD PDNumFunctions;
  DWORD dwLastError;
  DWORD dwClientEventMask;
  DWORD lpClientEventNotify;
  DWORD lpClientReadNotify;
  DWORD lpClientWriteNotify;
  DWORD dwClientRefData;
  DWORD dwWin31Req;
  DWORD dwClientEvent;
  DWORD dwCallerVMId;
  DWORD dwDetectedEvents;
  DWORD dwCommError;
  BYTE bMSRShadow;
  WORD wFlags;
  BYTE LossByte;
  DWORD QInAddr;
  DWORD QInSize;
  DWORD QInCount;
  DWORD QInGet;
  DWORD QInPut;
  DWORD QOutAddr;
  DWORD QOutSize;
  DWORD QOutCount;
  DWORD QOutGet;
  DWORD QOutPut;
  DWORD ValidPortData;
  DWORD lpLoadHandle;
  COMMTIMEOUTS PDCommTimeouts;
  DWORD lpReadRequestQueue;
  DWORD lpWriteRequestQueue;
  DWORD dwLastReceiveTime;
  DWORD dwReserved1;
  DWORD dwReserved2;
};

#pragma pack(pop)

static_assert(sizeof(_DCB) == 48, "_DCB layout");
static_assert(offsetof(_DCB, wFlags) == 20 && offsetof(_DCB, ByteSize) == 22 && offsetof(_DCB, EvtChar2) == 30);
static_assert(offsetof(_DCB, RlsTimeout) == 32 && offsetof(_DCB, TxDelay) == 44);
static_assert(sizeof(DCB) == 28, "Win32 DCB layout");
static_assert(offsetof(DCB, XonLim) == 14 && offsetof(DCB, ByteSize) == 18 && offsetof(DCB, EvtChar) == 25);
static_assert(sizeof(_COMSTAT) == 12, "_COMSTAT layout");
static_assert(sizeof(COMMPROP) == 64, "COMMPROP layout");
static_assert(offsetof(COMMPROP, wSettableData) == 40 && offsetof(COMMPROP, dwCurrentTxQueue) == 44);
static_assert(offsetof(COMMPROP, wcProvChar) == 60);
static_assert(sizeof(COMMCONFIG) == 52, "COMMCONFIG layout");
static_assert(offsetof(COMMCONFIG, dcb) == 8 && offsetof(COMMCONFIG, dwProviderSubType) == 36);
static_assert(offsetof(COMMCONFIG, wcProviderData) == 48);
static_assert(sizeof(PortData) == 148, "PortData layout");
static_assert(offsetof(PortData, dwLastError) == 12 && offsetof(PortData, dwDetectedEvents) == 48);
static_assert(offsetof(PortData, dwCommError) == 52 && offsetof(PortData, bMSRShadow) == 56);
static_assert(offsetof(PortData, LossByte) == 59 && offsetof(PortData, QInAddr) == 60);
static_assert(offsetof(PortData, QOutAddr) == 80 && offsetof(PortData, ValidPortData) == 100);
static_assert(offsetof(PortData, dwLastReceiveTime) == 136);

// Sign in ValidPortData that a port is open.
enum : DWORD { PORT_OPEN_SIGNATURE = 0x534D5446 };

// Open errors stored through PortOpen's error pointer.
enum : LONG { IE_OPEN = -2, IE_HARDWARE = -10 };

// Comm errors accumulated in dwCommError.
enum : DWORD {
  CE_RXOVER = 0x0001,
  CE_OVERRUN = 0x0002,
  CE_RXPARITY = 0x0004,
  CE_FRAME = 0x0008,
  CE_BREAK = 0x0010,
  CE_CTSTO = 0x0020,
  CE_DSRTO = 0x0040,
  CE_RLSDTO = 0x0080,
  CE_TXFULL = 0x0100,
};

// Events recorded in the event dword.
enum : DWORD {
  EV_RXCHAR = 0x0001,
  EV_RXFLAG = 0x0002,
  EV_TXEMPTY = 0x0004,
  EV_CTS = 0x0008,
  EV_DSR = 0x0010,
  EV_RLSD = 0x0020,
  EV_BREAK = 0x0040,
  EV_ERR = 0x0080,
  EV_RING = 0x0100,
  EV_CTSS = 0x0400,
  EV_DSRS = 0x0800,
  EV_RLSDS = 0x1000,
  EV_RingTe = 0x2000,
  EV_TXCHAR = 0x4000,
};

// Notification codes passed to a client's notification procedure.
enum : DWORD { CN_RECEIVE = 1, CN_TRANSMIT = 2, CN_EVENT = 4 };

// Client notification procedure: port handle, the client's reference data, the
// notification code and the event dword at the time of the call.
typedef void (*NOTIFY_PROC)(PortData* hPort, DWORD refData, DWORD code, DWORD events);

// The port-function table, in VCOMM's slot order, ending with a null slot.
struct PORTFUNCTIONS {
  BOOL (*pPortSetCommState)(PortData*, _DCB*, DWORD actionMask);
  BOOL (*pPortGetCommState)(PortData*, _DCB*);
  BOOL (*pPortSetup)(PortData*, BYTE* rxBuffer, DWORD rxSize, BYTE* txBuffer, DWORD txSize);
  BOOL (*pPortTransmitChar)(PortData*, BYTE ch);
  BOOL (*pPortClose)(PortData*);
  BOOL (*pPortGetQueueStatus)(PortData*, _COMSTAT*);
  BOOL (*pPortClearError)(PortData*, _COMSTAT*, DWORD* errors);
  BOOL (*pPortSetModemStatusShadow)(PortData*, BYTE* shadow);
  BOOL (*pPortGetProperties)(PortData*, COMMPROP*);
  BOOL (*pPortEscapeFunction)(PortData*, DWORD function, DWORD inData, DWORD* outData);
  BOOL (*pPortPurge)(PortData*, DWORD queue);
  BOOL (*pPortSetEventMask)(PortData*, DWORD mask, DWORD* eventWord);
  BOOL (*pPortGetEventMask)(PortData*, DWORD clearMask, DWORD* events);
  BOOL (*pPortWrite)(PortData*, const BYTE* buffer, DWORD count, DWORD* written);
  BOOL (*pPortRead)(PortData*, BYTE* buffer, DWORD count, DWORD* read);
  BOOL (*pPortEnableNotification)(PortData*, NOTIFY_PROC proc, DWORD refData);
  BOOL (*pPortSetReadCallBack)(PortData*, DWORD threshold, NOTIFY_PROC proc, DWORD refData);
  BOOL (*pPortSetWriteCallBack)(PortData*, DWORD threshold, NOTIFY_PROC proc, DWORD refData);
  BOOL (*pPortGetModemStatus)(PortData*, DWORD* status);
  BOOL (*pPortGetCommConfig)(PortData*, COMMCONFIG*, DWORD* size);
  BOOL (*pPortSetCommConfig)(PortData*, COMMCONFIG*, DWORD size);
  BOOL (*pPortGetError)(PortData*);
  void* pNull;
};
static_assert(sizeof(PORTFUNCTIONS) == 23 * sizeof(void*), "PortFunctions has 22 slots and a null slot");

// DriverControl function codes.
enum : DWORD { DC_Initialize = 0 };

// VCOMM calls the port driver's DriverControl once per bound device node.
typedef void (*DRIVER_CONTROL_PROC)(DWORD function, DEVNODE devNode, DWORD refData, DWORD allocBase,
                                    DWORD allocIrq, const char* portName);
// The open routine announced with _VCOMM_Add_Port.
typedef PortData* (*PORT_OPEN_PROC)(const char* portName, DWORD vmId, LONG* error);

// Contention: the handler is called with a function code and up to four
// arguments; the notification procedure is given the reference data of the
// acquire and a flag (0 = taken by another owner, nonzero = given back).
enum : DWORD { ACQUIRE_RESOURCE = 1, STEAL_RESOURCE = 2, RELEASE_RESOURCE = 3 };
typedef DWORD (*CONTENTION_NOTIFY_PROC)(DWORD refData, DWORD flag);
typedef DWORD (*CONTENTION_HANDLER)(DWORD function, DWORD arg1, DWORD arg2, DWORD arg3, DWORD arg4);
// Byte offset, in the record an acquire handle addresses, of the dword where
// the owner stamps the system time of its last serviced interrupt.
enum : DWORD { CONTENTION_ACTIVITY_OFFSET = 0x24 };

extern "C" {
DWORD VCOMM_Get_Version(void);  // 0 = VCOMM absent
BOOL _VCOMM_Register_Port_Driver(DRIVER_CONTROL_PROC driverControl);
BOOL _VCOMM_Add_Port(DWORD refData, PORT_OPEN_PROC portOpen, const char* portName);
CONTENTION_HANDLER _VCOMM_Get_Contention_Handler(const char* portName);  // 0 = none
DWORD _VCOMM_Map_Name_To_Resource(const char* portName);
BOOL VCOMM_Map_Win32DCB_To_Ring0(const DCB* win32, _DCB* ring0);
BOOL VCOMM_Map_Ring0DCB_To_Win32(const _DCB* ring0, DCB* win32);
}
