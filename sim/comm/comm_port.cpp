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
  ++notifications_;
  if (code == CN_EVENT) eventsSeen_ |= events;
  if (onNotify) onNotify(code, events);
}

bool CommPort::runUntil(const std::function<bool()>& pred, Nanos deadline) {
  // A no-op event at the deadline makes the idle steps stop there.
  Scheduler::EventId wake = 0;
  if (deadline != kForever && deadline > platform_.now()) wake = platform_.scheduler().at(deadline, [] {});
  bool ok = pred();
  while (!ok && platform_.now() < deadline) {
    if (!platform_.idleStep()) break;
    ok = pred();
  }
  platform_.scheduler().cancel(wake);
  return ok;
}

DWORD CommPort::queuedIn() { return port_->QInCount; }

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

bool CommPort::setCommState(const DCB& dcb) {
  // The driver may keep nothing of the caller's record, so a stack copy is fine.
  _DCB ring0{};
  if (!VCOMM_Map_Win32DCB_To_Ring0(&dcb, &ring0)) return false;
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
  readThreshold_ = threshold;
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetReadCallBack, threshold, &CommPort::Notify,
                         LinearOf(cell_.data()));
}

void CommPort::setWriteThreshold(DWORD threshold) {
  writeThreshold_ = threshold;
  platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetWriteCallBack, threshold, &CommPort::Notify,
                         LinearOf(cell_.data()));
}

DWORD CommPort::readFile(std::span<std::uint8_t> out) {
  const DWORD wanted = static_cast<DWORD>(out.size());
  const auto& t = timeouts_;
  const Nanos start = platform_.now();
  DWORD got = readNow(out);
  if (got == wanted || readFailed_) return got;

  // Interval MAXDWORD with no totals: return at once with what is there.
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0)
    return got;
  // Interval and multiplier MAXDWORD: return as soon as anything arrives, or
  // after the constant.
  const bool anyByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD;
  Nanos total = kForever;
  if (anyByte) {
    if (got) return got;
    total = start + Nanos{t.ReadTotalTimeoutConstant} * kMilli;
  } else if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant) {
    total = start + (Nanos{t.ReadTotalTimeoutMultiplier} * wanted + t.ReadTotalTimeoutConstant) * kMilli;
  }
  const bool interval = !anyByte && t.ReadIntervalTimeout && t.ReadIntervalTimeout != MAXDWORD;
  Nanos lastByte = platform_.now();

  const DWORD savedThreshold = readThreshold_;
  while (got < wanted) {
    const DWORD remaining = wanted - got;
    // Woken by CN_RECEIVE at the remaining count, by the driver's read timer
    // for data that waits below it, and for interval timing by any arrival.
    setReadThreshold(std::min<DWORD>(remaining, std::max<DWORD>(port_->QInSize, 1)));
    const std::uint64_t seen = notifications_;
    const DWORD before = queuedIn();
    Nanos deadline = total;
    if (interval && got) deadline = std::min(deadline, lastByte + Nanos{t.ReadIntervalTimeout} * kMilli);
    runUntil([&] { return notifications_ != seen || queuedIn() >= remaining || (interval && queuedIn() != before); },
             deadline);
    const DWORD n = readNow(out.subspan(got));
    if (n) lastByte = platform_.now();
    got += n;
    if (readFailed_ || anyByte) break;
    if (platform_.now() >= deadline && n == 0) break;
  }
  setReadThreshold(savedThreshold);
  return got;
}

DWORD CommPort::writeFile(std::span<const std::uint8_t> in) {
  const DWORD wanted = static_cast<DWORD>(in.size());
  const auto& t = timeouts_;
  Nanos deadline = kForever;
  if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant)
    deadline = platform_.now() + (Nanos{t.WriteTotalTimeoutMultiplier} * wanted + t.WriteTotalTimeoutConstant) * kMilli;
  DWORD done = writeNow(in);
  if (done == wanted || port_->QOutSize == 0) return done;

  const DWORD savedThreshold = writeThreshold_;
  // CN_TRANSMIT when the queue falls below half: room for the next piece.
  setWriteThreshold(std::max<DWORD>(port_->QOutSize / 2, 1));
  while (done < wanted && platform_.now() < deadline) {
    const std::uint64_t seen = notifications_;
    runUntil([&] { return notifications_ != seen || port_->QOutCount == 0; }, deadline);
    done += writeNow(in.subspan(done));
    if (notifications_ == seen && port_->QOutCount != 0) break;  // timed out or machine idle
  }
  setWriteThreshold(savedThreshold);
  return done;
}

bool CommPort::setCommMask(DWORD mask) {
  if (!platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortSetEventMask, mask, static_cast<DWORD*>(nullptr)))
    return false;
  return platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortEnableNotification, &CommPort::Notify,
                                LinearOf(cell_.data())) != 0;
}

bool CommPort::waitCommEvent(DWORD& events, DWORD timeoutMs) {
  // The event mask lives in the driver; read-and-clear what is pending.
  auto take = [&] {
    DWORD ev = 0;
    platform_.vcomm().call(port_, &PORTFUNCTIONS::pPortGetEventMask, MAXDWORD, &ev);
    return ev;
  };
  events = take();
  if (events) return true;
  const Nanos deadline = timeoutMs == MAXDWORD ? kForever : platform_.now() + Nanos{timeoutMs} * kMilli;
  const std::uint64_t seen = notifications_;
  runUntil([&] { return notifications_ != seen && eventsSeen_ != 0; }, deadline);
  eventsSeen_ = 0;
  events = take();
  return events != 0;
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
