// Events and notification: the event dword and its mask, the client's three
// notification procedures, and the 100 ms read timer that tells a client about
// data waiting below its threshold.
#include "serial/driver.h"

HTIMEOUT ReadTimerHandle;

namespace {

enum : DWORD {
  NO_READ_THRESHOLD = 0xFFFFFFFF,
  READ_TIMER_MS = 100,
};

BOOL WantsReadTimer(const PortRecord* port) {
  return !(port->OpenFlags & TimerLogicOff) && port->ReadThreshold != NO_READ_THRESHOLD;
}

void StartReadTimer(HLIST ports) {
  ReadTimerHandle = Set_Global_Time_Out(READ_TIMER_MS, ReadTimerTick, ports);
}

// Data waits below the threshold and no receive pass has run for two ticks in a
// row: the receive pass clears RxIdleTick, so the second tick finds it set.
void CheckIdlePort(PortRecord* port) {
  if (!WantsReadTimer(port) || port->Data.QInCount == 0 || (port->NotifyFlags & RxNotified)) return;
  port->NotifyFlags ^= RxIdleTick;
  if (!(port->NotifyFlags & RxIdleTick)) NotifyClient(port, CN_RECEIVE);
}

}  // namespace

BOOL PortSetEventMask(PortData* hPort, DWORD mask, DWORD* eventWord) {
  PortRecord* port = RecordOf(hPort);
  port->EventMask = mask;
  if (eventWord) port->EventWordPtr = eventWord;
  port->Data.dwLastError = 0;
  return 1;
}

BOOL PortGetEventMask(PortData* hPort, DWORD clearMask, DWORD* events) {
  PortRecord* port = RecordOf(hPort);
  DWORD flags = DisableInterrupts();
  DWORD value = *port->EventWordPtr;
  *port->EventWordPtr = value & ~clearMask;
  RestoreInterrupts(flags);
  if (events) *events = value;
  port->Data.dwLastError = 0;
  return 1;
}

BOOL PortEnableNotification(PortData* hPort, NOTIFY_PROC proc, DWORD refData) {
  PortRecord* port = RecordOf(hPort);
  // Off first, so an interrupt never calls a procedure with another's data.
  port->NotifyFlags &= ~EventNotifyOn;
  port->EventRefData = refData;
  port->EventCallBack = proc;
  port->Data.dwLastError = 0;
  if (!proc) return 1;
  DWORD flags = DisableInterrupts();
  port->NotifyFlags |= EventNotifyOn;
  DWORD pending = port->EventMask & *port->EventWordPtr;
  RestoreInterrupts(flags);
  if (pending) NotifyClient(port, CN_EVENT);
  return 1;
}

BOOL PortSetReadCallBack(PortData* hPort, DWORD threshold, NOTIFY_PROC proc, DWORD refData) {
  PortRecord* port = RecordOf(hPort);
  DWORD limit = threshold;
  if (limit != NO_READ_THRESHOLD && limit >= port->Data.QInSize) limit = port->Data.QInSize;
  if (!proc) limit = NO_READ_THRESHOLD;
  DWORD flags = DisableInterrupts();
  port->ReadCallBack = proc;
  port->ReadRefData = refData;
  port->ReadThreshold = limit;
  RestoreInterrupts(flags);
  if (port->Data.QInCount == 0) *port->LastRxTimePtr = 0;
  UpdateReadTimer();
  return 1;
}

void NotifyClient(PortRecord* port, DWORD code) {
  port->NotifyFlags |= static_cast<BYTE>(code);
  DWORD events = *port->EventWordPtr;
  switch (code) {
    case CN_EVENT:
      if (port->EventCallBack) port->EventCallBack(&port->Data, port->EventRefData, CN_EVENT, events);
      break;
    case CN_RECEIVE:
      if (port->ReadCallBack) port->ReadCallBack(&port->Data, port->ReadRefData, CN_RECEIVE, events);
      break;
    case CN_TRANSMIT:
      if (port->WriteCallBack) port->WriteCallBack(&port->Data, port->WriteRefData, CN_TRANSMIT, events);
      break;
  }
}

void UpdateReadTimer(void) {
  for (PortRecord* port = static_cast<PortRecord*>(List_Get_First(PortList)); port;
       port = static_cast<PortRecord*>(List_Get_Next(PortList, port))) {
    if (!WantsReadTimer(port)) continue;
    if (!ReadTimerHandle) StartReadTimer(PortList);
    return;
  }
  StopReadTimer();
}

// The tick may fire between reading the handle and cancelling it; taking the
// handle out in one exchange keeps a stale handle from being cancelled twice.
// A tick that fires after the exchange, before the cancel takes effect, has
// armed itself again under a new handle: that one is taken out in turn, or the
// timer would run on with no port wanting it.
void StopReadTimer(void) {
  for (HTIMEOUT running; (running = _Locked_Exchange(&ReadTimerHandle, 0)) != 0;) Cancel_Time_Out(running);
}

void ReadTimerTick(DWORD refData) {
  ReadTimerHandle = 0;
  HLIST ports = refData;
  for (PortRecord* port = static_cast<PortRecord*>(List_Get_First(ports)); port;
       port = static_cast<PortRecord*>(List_Get_Next(ports, port)))
    CheckIdlePort(port);
  // A client may set its read notification again from the CN_RECEIVE above,
  // which starts the timer already; a second time-out would run beside it,
  // and only one of them could ever be cancelled.
  if (!ReadTimerHandle) StartReadTimer(ports);
}
