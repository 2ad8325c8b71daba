#include "sim/bridge/line_settings.h"

namespace qx::sim::bridge {

std::string describe(const DCB& d) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  std::string s = std::to_string(d.BaudRate) + ' ' + std::to_string(d.ByteSize);
  s += d.Parity < sizeof kParity ? kParity[d.Parity] : '?';
  s += d.StopBits == TWOSTOPBITS ? "2" : d.StopBits == ONE5STOPBITS ? "1.5" : "1";
  const bool hardware = (d.Flags & fOutxCtsFlow) || rtsControl(d) == RTS_CONTROL_HANDSHAKE;
  const bool software = (d.Flags & (fOutX | fInX)) != 0;
  if (hardware) s += " RTS/CTS";
  if (software) s += " XON/XOFF";
  if (!hardware && !software) s += " no flow control";
  return s;
}

DCB defaultLineSettings() {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = 9600;
  d.Flags = fBinary;
  setDtrControl(d, DTR_CONTROL_ENABLE);
  setRtsControl(d, RTS_CONTROL_ENABLE);
  d.XonLim = 1024;
  d.XoffLim = 1024;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = kXon;
  d.XoffChar = kXoff;
  return d;
}

}  // namespace qx::sim::bridge
