// The Win32 DCB's packed flag word, read and written by field name, and the
// line settings a bridge client can ask for in terms of it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vcomm.h"
#include "sim/comm/dcb_flags.h"

namespace qx::sim::bridge {

using namespace comm::win32;

constexpr char kXon = 0x11, kXoff = 0x13;

inline DWORD dtrControl(const DCB& d) { return (d.Flags & fDtrControlMask) >> fDtrControlShift; }
inline DWORD rtsControl(const DCB& d) { return (d.Flags & fRtsControlMask) >> fRtsControlShift; }
inline void setDtrControl(DCB& d, DWORD v) { d.Flags = (d.Flags & ~fDtrControlMask) | (v << fDtrControlShift & fDtrControlMask); }
inline void setRtsControl(DCB& d, DWORD v) { d.Flags = (d.Flags & ~fRtsControlMask) | (v << fRtsControlShift & fRtsControlMask); }
inline void setFlag(DCB& d, DWORD flag, bool on) { d.Flags = on ? d.Flags | flag : d.Flags & ~flag; }

// Flow control of one direction as a bridge client names it.
enum class Flow { None, XonXoff, Hardware };

// Outbound: what holds our transmitter (CTS, or XOFF from the far end).
inline Flow outboundFlow(const DCB& d) {
  if (d.Flags & fOutxCtsFlow) return Flow::Hardware;
  if (d.Flags & fOutX) return Flow::XonXoff;
  return Flow::None;
}
// Inbound: how we hold the far end off (RTS, or XOFF sent to it).
inline Flow inboundFlow(const DCB& d) {
  if (rtsControl(d) == RTS_CONTROL_HANDSHAKE) return Flow::Hardware;
  if (d.Flags & fInX) return Flow::XonXoff;
  return Flow::None;
}
inline void setOutboundFlow(DCB& d, Flow f) {
  setFlag(d, fOutxCtsFlow, f == Flow::Hardware);
  setFlag(d, fOutX, f == Flow::XonXoff);
}
// Leaving hardware handshake raises RTS again, as a line without flow control
// keeps it.
inline void setInboundFlow(DCB& d, Flow f) {
  if (f == Flow::Hardware)
    setRtsControl(d, RTS_CONTROL_HANDSHAKE);
  else if (rtsControl(d) == RTS_CONTROL_HANDSHAKE)
    setRtsControl(d, RTS_CONTROL_ENABLE);
  setFlag(d, fInX, f == Flow::XonXoff);
}

// A port's settings for people: "921600 8N1 RTS/CTS".
std::string describe(const DCB& d);

// What a bridge starts a port with when nothing else is said: 9600 8N1, no flow
// control, DTR and RTS raised, binary.
DCB defaultLineSettings();

}  // namespace qx::sim::bridge
