// A Win32-style comm API over VCOMM: what a Windows program knows (open by
// name, SetupComm, Get/SetCommState, reads and writes, EscapeCommFunction,
// PurgeComm, modem status, ClearCommError, properties, TransmitCommChar).
// Every call reaches the port driver through VCOMM and the port's
// PORTFUNCTIONS table, never directly.
//
// The simulation has one thread, and its clients drive several ports at once:
// reads and writes take what is there and what fits now, and the notification
// hook tells a client when to come back. Nothing here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/vcomm.h"
#include "sim/win9x/platform.h"

namespace qx::sim::comm {

// EscapeCommFunction codes.
enum : DWORD { SETXOFF = 1, SETXON = 2, SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6, RESETDEV = 7, SETBREAK = 8, CLRBREAK = 9 };
// PurgeComm flags.
enum : DWORD { PURGE_TXABORT = 0x1, PURGE_RXABORT = 0x2, PURGE_TXCLEAR = 0x4, PURGE_RXCLEAR = 0x8 };
// GetCommModemStatus bits.
enum : DWORD { MS_CTS_ON = 0x10, MS_DSR_ON = 0x20, MS_RING_ON = 0x40, MS_RLSD_ON = 0x80 };
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

class CommPort {
 public:
  // Opens the port by name (CreateFile); null with the VCOMM open error in
  // *error when the driver refuses.
  static std::unique_ptr<CommPort> open(win9x::Platform& platform, const std::string& name, LONG* error = nullptr);
  ~CommPort();  // CloseHandle
  CommPort(const CommPort&) = delete;
  CommPort& operator=(const CommPort&) = delete;

  const std::string& name() const { return name_; }
  PortData* handle() const { return port_; }
  DWORD lastError() const { return port_ ? port_->dwLastError : 0; }

  // SetupComm: driver-allocated queues of the given sizes.
  bool setupComm(DWORD rxSize, DWORD txSize);
  // SetupComm with queues in buffers owned by this client (from the ring-0 heap).
  bool setupCommWithBuffers(DWORD rxSize, DWORD txSize);
  bool getCommState(DCB& dcb);
  bool setCommState(const DCB& dcb);
  // The ring-0 settings as VCOMM's own clients see them (all of _DCB, also
  // what the Win32 DCB cannot say, such as the ETX/ACK and ENQ/ACK protocols).
  bool getRing0State(_DCB& dcb);
  bool setRing0State(const _DCB& dcb, DWORD actionMask = 0xFFFFFFFF);

  // What is there now / what fits now: the number of bytes moved. A read that
  // the driver refuses because of an unread error returns what it had and
  // sets readFailed().
  DWORD readNow(std::span<std::uint8_t> out);
  DWORD writeNow(std::span<const std::uint8_t> in);
  bool readFailed() const { return readFailed_; }

  // SetCommMask: the events whose arrival the notification hook hears of.
  bool setCommMask(DWORD mask);

  bool escapeCommFunction(DWORD function, DWORD in = 0, DWORD* out = nullptr);
  bool purgeComm(DWORD flags);
  DWORD modemStatus();
  // ClearCommError: returns the error word and fills *stat when given.
  DWORD clearCommError(_COMSTAT* stat = nullptr);
  bool queueStatus(_COMSTAT& stat);
  bool commProperties(COMMPROP& prop);
  bool transmitCommChar(BYTE ch);

  // Notification hook for event-driven clients: called from the driver's
  // notification (also at interrupt time) with the code and event dword.
  std::function<void(DWORD code, DWORD events)> onNotify;

  // Receive and transmit notification thresholds (PortSetReadCallBack /
  // PortSetWriteCallBack).
  void setReadThreshold(DWORD threshold);
  void setWriteThreshold(DWORD threshold);

 private:
  CommPort(win9x::Platform& platform, std::string name, PortData* port);
  static void Notify(PortData* port, DWORD refData, DWORD code, DWORD events);
  void notified(DWORD code, DWORD events);

  win9x::Platform& platform_;
  std::string name_;
  PortData* port_;
  win9x::Platform::Buffer cell_;  // holds this object's address: the notification reference data
  win9x::Platform::Buffer rxBuffer_, txBuffer_;
  bool readFailed_ = false;
};

}  // namespace qx::sim::comm
