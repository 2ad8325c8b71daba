#include "sim/comm/comm_port.h"

#include <algorithm>
#include <cstring>

namespace qx::sim::comm {

using win9x::Platform;

namespace {
constexpr DWORD kAllActions = 0xFFFFFFFF;
}

std::unique_ptr<CommPort> CommPort::open(Platform& platform, const std::string& name, LONG* error) {
  auto opened = platform.vcomm().open(name);
  if (error) *error = opened.error;
  if (!opened.port) return nullptr;
  return std::unique_ptr<CommPort>(new CommPort(platform, name, opened.port));
}

CommPort::CommPort(Platform& platform, std::string name, PortData* port)
    : platform_(platform), name_(std::move(name)), port_(port), cell_(platform.buffer(sizeof(CommPort*))) {
  // The driver keeps only a 32-bit reference datum; it names a cell in the
  // ring-0 heap that holds this object's address.
  CommPort* self = this;
  std::memcpy(cell_.data(), &self, sizeof self);
}

CommPort::~CommPort() {
  if (port_) platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortClose);
}

void CommPort::Notify(PortData*, DWORD refData, DWORD code, DWORD events) {
  CommPort* self;
  std::memcpy(&self, PtrOf<void>(refData), sizeof self);
  self->notified(code, events);
}

void CommPort::notified(DWORD code, DWORD events) {
  if (onNotify) onNotify(code, events);
}

bool CommPort::setupComm(DWORD rxSize, DWORD txSize) {
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetup, nullptr, rxSize, nullptr, txSize) != 0;
}

bool CommPort::setupCommWithBuffers(DWORD rxSize, DWORD txSize) {
  auto rx = platform_.buffer(rxSize);
  auto tx = platform_.buffer(txSize);
  const bool ok =
      platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetup, rx.data(), rxSize, tx.data(), txSize) != 0;
  if (ok) rxBuffer_ = std::move(rx), txBuffer_ = std::move(tx);
  return ok;
}

bool CommPort::getCommState(DCB& dcb) {
  _DCB ring0{};
  if (!platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetCommState, &ring0)) return false;
  return VCOMM_Map_Ring0DCB_To_Win32(&ring0, &dcb) != 0;
}

// The ring-0 BitMask bits that a Win32 DCB has a say in: what its flags map to
// when every one of them is set.
static DWORD Win32Bits() {
  static const DWORD bits = [] {
    DCB every{};
    every.Flags = ~DWORD{0};
    _DCB mapped{};
    VCOMM_Map_Win32DCB_To_Ring0(&every, &mapped);
    return mapped.BitMask;
  }();
  return bits;
}

bool CommPort::setCommState(const DCB& dcb) {
  // The driver may keep nothing of the caller's record, so a stack copy is fine.
  _DCB ring0{};
  if (!VCOMM_Map_Win32DCB_To_Ring0(&dcb, &ring0)) return false;
  // What a Win32 DCB cannot say (the acknowledge protocols, the line
  // timeouts, the transmit delay, the second event character) stays as the
  // port has it: a client that changes the rate must not switch those off.
  _DCB now{};
  if (platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetCommState, &now)) {
    ring0.BitMask |= now.BitMask & ~Win32Bits();
    ring0.RlsTimeout = now.RlsTimeout;
    ring0.CtsTimeout = now.CtsTimeout;
    ring0.DsrTimeout = now.DsrTimeout;
    ring0.TxDelay = now.TxDelay;
    ring0.EvtChar2 = now.EvtChar2;
  }
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetCommState, &ring0, kAllActions) != 0;
}

bool CommPort::getRing0State(_DCB& dcb) {
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetCommState, &dcb) != 0;
}

bool CommPort::setRing0State(const _DCB& dcb, DWORD actionMask) {
  _DCB copy = dcb;
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetCommState, &copy, actionMask) != 0;
}

DWORD CommPort::readNow(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  DWORD got = 0;
  readFailed_ = !platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortRead, out.data(),
                                        static_cast<DWORD>(out.size()), &got);
  return got;
}

DWORD CommPort::writeNow(std::span<const std::uint8_t> in) {
  // Offer only what the transmit queue can take, so the driver never has to
  // report a full queue for a client that waits for room anyway.
  DWORD room = static_cast<DWORD>(in.size());
  if (port_->QOutSize) room = std::min<DWORD>(room, port_->QOutSize - port_->QOutCount);
  if (room == 0) return 0;
  DWORD written = 0;
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortWrite, in.data(), room, &written);
  return written;
}

void CommPort::setReadThreshold(DWORD threshold) {
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetReadCallBack, threshold, &CommPort::Notify,
                         LinearOf(cell_.data()));
}

void CommPort::setWriteThreshold(DWORD threshold) {
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetWriteCallBack, threshold, &CommPort::Notify,
                         LinearOf(cell_.data()));
}

bool CommPort::setCommMask(DWORD mask) {
  if (!platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetEventMask, mask, static_cast<DWORD*>(nullptr)))
    return false;
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortEnableNotification, &CommPort::Notify,
                                LinearOf(cell_.data())) != 0;
}

bool CommPort::escapeCommFunction(DWORD function, DWORD in, DWORD* out) {
  // EscapeCommFunction numbers the break functions 8 and 9; VCOMM's escape
  // codes for them, which the port driver answers, are 12 and 13.
  constexpr DWORD kRing0SetBreak = 12, kRing0ClrBreak = 13;
  if (function == SETBREAK) function = kRing0SetBreak;
  else if (function == CLRBREAK) function = kRing0ClrBreak;
  DWORD scratch = 0;
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortEscapeFunction, function, in, out ? out : &scratch) != 0;
}

bool CommPort::purgeComm(DWORD flags) {
  bool ok = true;
  // The driver purges one queue per call: 0 selects transmit, else receive.
  if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) ok &= platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortPurge, DWORD{0}) != 0;
  if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) ok &= platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortPurge, DWORD{1}) != 0;
  return ok;
}

DWORD CommPort::modemStatus() {
  DWORD status = 0;
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetModemStatus, &status);
  return status;
}

DWORD CommPort::clearCommError(_COMSTAT* stat) {
  DWORD errors = 0;
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortClearError, stat, &errors);
  return errors;
}

bool CommPort::queueStatus(_COMSTAT& stat) {
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetQueueStatus, &stat) != 0;
}

bool CommPort::commProperties(COMMPROP& prop) {
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetProperties, &prop) != 0;
}

bool CommPort::transmitCommChar(BYTE ch) {
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortTransmitChar, ch) != 0;
}

}  // namespace qx::sim::comm
