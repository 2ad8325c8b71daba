#include "sim/bridge/rfc2217.h"

#include "sim/bridge/line_settings.h"
#include "sim/comm/comm_port.h"

namespace qx::sim::bridge {

using namespace telnet;

namespace {
// The options this server speaks, in either direction.
bool supported(std::uint8_t option) { return option == BINARY || option == SGA || option == COM_PORT_OPTION; }
// A subnegotiation longer than any COM-PORT-OPTION command is not one.
constexpr std::size_t kMaxSubnegotiation = 512;
}  // namespace

Rfc2217Session::Rfc2217Session(SerialControl& port, std::string signature)
    : port_(port), signature_(std::move(signature)) {
  const DCB dcb = port_.commState();
  dtr_ = dtrControl(dcb) != DTR_CONTROL_DISABLE;
  rts_ = rtsControl(dcb) != RTS_CONTROL_DISABLE;
}

void Rfc2217Session::sendOption(std::uint8_t verb, std::uint8_t option) {
  out_.insert(out_.end(), {IAC, verb, option});
}

void Rfc2217Session::start() {
  // Offers that the client's answers settle; the answers find the options
  // already marked and draw no reply, so negotiation ends.
  sendOption(WILL, BINARY), weBinary_ = true;
  sendOption(DO, BINARY), theyBinary_ = true;
  sendOption(WILL, SGA), weSga_ = true;
  sendOption(DO, COM_PORT_OPTION);
}

void Rfc2217Session::negotiate(std::uint8_t verb, std::uint8_t option) {
  auto flag = [&](bool ours) -> bool* {
    if (option == BINARY) return ours ? &weBinary_ : &theyBinary_;
    if (option == SGA) return ours ? &weSga_ : &theySga_;
    return nullptr;
  };
  switch (verb) {
    case WILL:
    case DO: {
      const bool ours = verb == DO;  // DO asks us to enable it on our side
      if (!supported(option)) {
        sendOption(ours ? WONT : DONT, option);
        return;
      }
      if (option == COM_PORT_OPTION) {
        // The option is one agreement whichever side proposes it. The
        // client's DO is answered once: a DO for an option already on draws
        // no reply, or a client that acknowledges every WILL would loop. Its
        // WILL answers our DO.
        if (ours && !weComPort_) {
          weComPort_ = true;
          sendOption(WILL, option);
        }
        if (!ours) theyComPort_ = true;
        if (!comPort_) {
          comPort_ = true;
          modemKnown_ = false;
          pollModem();  // the client learns the lines at once
        }
        return;
      }
      bool* on = flag(ours);
      if (!*on) {
        *on = true;
        sendOption(ours ? WILL : DO, option);
      }
      return;
    }
    case WONT:
    case DONT: {
      const bool ours = verb == DONT;
      if (option == COM_PORT_OPTION) {
        // Either side withdrawing ends the agreement; a withdrawal of a side
        // that was on is acknowledged once.
        comPort_ = false;
        bool& on = ours ? weComPort_ : theyComPort_;
        if (on) {
          on = false;
          sendOption(ours ? WONT : DONT, option);
        }
        return;
      }
      bool* on = supported(option) ? flag(ours) : nullptr;
      if (on && *on) {
        *on = false;
        sendOption(ours ? WONT : DONT, option);
      }
      return;
    }
  }
}

void Rfc2217Session::receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& toPort) {
  for (const std::uint8_t b : in) {
    switch (state_) {
      case State::Data:
        if (b == IAC)
          state_ = State::Iac;
        else
          toPort.push_back(b);
        break;
      case State::Iac:
        if (b == IAC) {
          toPort.push_back(IAC);
          state_ = State::Data;
        } else if (b == SB) {
          sb_.clear();
          state_ = State::Sb;
        } else if (b >= WILL && b <= DONT) {
          verb_ = b;
          state_ = State::Verb;
        } else {
          state_ = State::Data;  // NOP, go-ahead and the other bare commands mean nothing here
        }
        break;
      case State::Verb:
        negotiate(verb_, b);
        state_ = State::Data;
        break;
      case State::Sb:
        if (b == IAC)
          state_ = State::SbIac;
        else if (sb_.size() < kMaxSubnegotiation)
          sb_.push_back(b);
        break;
      case State::SbIac:
        if (b == IAC) {
          if (sb_.size() < kMaxSubnegotiation) sb_.push_back(IAC);
          state_ = State::Sb;
        } else {
          if (b == SE) subnegotiation(sb_);
          state_ = State::Data;  // anything else ends a malformed subnegotiation
        }
        break;
    }
  }
}

void Rfc2217Session::send(std::span<const std::uint8_t> fromPort) {
  for (const std::uint8_t b : fromPort) {
    out_.push_back(b);
    if (b == IAC) out_.push_back(IAC);
  }
}

void Rfc2217Session::subnegotiation(const std::vector<std::uint8_t>& sb) {
  if (sb.size() < 2 || sb[0] != COM_PORT_OPTION) return;
  comPortCommand(sb[1], std::span<const std::uint8_t>(sb).subspan(2));
}

void Rfc2217Session::reply(std::uint8_t cmd, std::span<const std::uint8_t> value) {
  out_.insert(out_.end(), {IAC, SB, COM_PORT_OPTION, static_cast<std::uint8_t>(cmd + cpo::SERVER_OFFSET)});
  for (const std::uint8_t b : value) {
    out_.push_back(b);
    if (b == IAC) out_.push_back(IAC);
  }
  out_.insert(out_.end(), {IAC, SE});
}

// The port's driver programs the line anew with every settings change: it
// raises DTR and RTS unless the settings disable them and ends a break. What
// the client set with SET-CONTROL stays in force across a change of rate or
// format, so it is put back.
bool Rfc2217Session::apply(DCB dcb) {
  if (!port_.setCommState(dcb)) return false;
  settingsChanged();
  return true;
}

void Rfc2217Session::settingsChanged() {
  const DCB now = port_.commState();
  if (dtrControl(now) != DTR_CONTROL_HANDSHAKE) port_.escape(dtr_ ? comm::SETDTR : comm::CLRDTR);
  if (rtsControl(now) == RTS_CONTROL_ENABLE || rtsControl(now) == RTS_CONTROL_DISABLE)
    port_.escape(rts_ ? comm::SETRTS : comm::CLRRTS);
  if (break_) port_.escape(comm::SETBREAK);
}

// A change of flow control sets RTS as the new settings say.
void Rfc2217Session::applyFlow(const DCB& dcb) {
  const bool was = rts_;
  rts_ = rtsControl(dcb) != RTS_CONTROL_DISABLE;
  if (!apply(dcb)) rts_ = was;
}

void Rfc2217Session::comPortCommand(std::uint8_t cmd, std::span<const std::uint8_t> value) {
  const std::uint8_t v = value.empty() ? 0 : value[0];
  DCB dcb = port_.commState();
  switch (cmd) {
    case cpo::SIGNATURE:
      // An empty signature asks for ours; a client's own is only information.
      if (value.empty())
        reply(cmd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signature_.data()),
                                                 signature_.size()));
      return;
    case cpo::SET_BAUDRATE: {
      if (value.size() >= 4) {
        const DWORD baud = DWORD{value[0]} << 24 | DWORD{value[1]} << 16 | DWORD{value[2]} << 8 | value[3];
        if (baud != 0) {
          dcb.BaudRate = baud;
          apply(dcb);
        }
      }
      const DWORD now = port_.commState().BaudRate;
      const std::uint8_t be[4] = {static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
                                  static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)};
      reply(cmd, be);
      return;
    }
    case cpo::SET_DATASIZE:
      if (v >= 5 && v <= 8) {
        dcb.ByteSize = v;
        apply(dcb);
      }
      reply(cmd, port_.commState().ByteSize);
      return;
    case cpo::SET_PARITY:
      // The option counts NONE, ODD, EVEN, MARK, SPACE from 1; the DCB from 0.
      if (v >= 1 && v <= 5) {
        dcb.Parity = static_cast<BYTE>(v - 1);
        setFlag(dcb, fParity, dcb.Parity != NOPARITY);
        apply(dcb);
      }
      reply(cmd, static_cast<std::uint8_t>(port_.commState().Parity + 1));
      return;
    case cpo::SET_STOPSIZE: {
      static constexpr BYTE kToDcb[4] = {0, ONESTOPBIT, TWOSTOPBITS, ONE5STOPBITS};
      if (v >= 1 && v <= 3) {
        dcb.StopBits = kToDcb[v];
        apply(dcb);
      }
      const BYTE s = port_.commState().StopBits;
      reply(cmd, s == TWOSTOPBITS ? 2 : s == ONE5STOPBITS ? 3 : 1);
      return;
    }
    case cpo::SET_CONTROL:
      setControl(v);
      return;
    case cpo::NOTIFY_MODEMSTATE:
      notifyModem();
      return;
    case cpo::FLOWCONTROL_SUSPEND:
      suspended_ = true;
      return;
    case cpo::FLOWCONTROL_RESUME:
      suspended_ = false;
      return;
    case cpo::SET_LINESTATE_MASK:
      lineMask_ = v;
      reply(cmd, v);
      return;
    case cpo::SET_MODEMSTATE_MASK:
      modemMask_ = v;
      reply(cmd, v);
      return;
    case cpo::PURGE_DATA: {
      // 1: the server's receive side, 2: its transmit side, 3: both.
      DWORD flags = 0;
      if (v == 1 || v == 3) flags |= comm::PURGE_RXCLEAR;
      if (v == 2 || v == 3) flags |= comm::PURGE_TXCLEAR;
      if (flags) port_.purge(flags);
      reply(cmd, v);
      return;
    }
    default:
      return;  // NOTIFY-LINESTATE from a client and unknown commands carry nothing for us
  }
}

void Rfc2217Session::setControl(std::uint8_t value) {
  DCB dcb = port_.commState();
  auto outCode = [](Flow f) -> std::uint8_t { return f == Flow::Hardware ? 3 : f == Flow::XonXoff ? 2 : 1; };
  auto inCode = [](Flow f) -> std::uint8_t { return f == Flow::Hardware ? 16 : f == Flow::XonXoff ? 15 : 14; };
  switch (value) {
    case 0:
      break;
    case 1:
    case 2:
    case 3: {
      const Flow f = value == 3 ? Flow::Hardware : value == 2 ? Flow::XonXoff : Flow::None;
      setOutboundFlow(dcb, f);
      setInboundFlow(dcb, f);
      applyFlow(dcb);
      break;
    }
    case 4:
      reply(cpo::SET_CONTROL, break_ ? 5 : 6);
      return;
    case 5:
    case 6:
      if (port_.escape(value == 5 ? comm::SETBREAK : comm::CLRBREAK)) break_ = value == 5;
      reply(cpo::SET_CONTROL, break_ ? 5 : 6);
      return;
    case 7:
      reply(cpo::SET_CONTROL, dtr_ ? 8 : 9);
      return;
    case 8:
    case 9:
      if (port_.escape(value == 8 ? comm::SETDTR : comm::CLRDTR)) dtr_ = value == 8;
      reply(cpo::SET_CONTROL, dtr_ ? 8 : 9);
      return;
    case 10:
      reply(cpo::SET_CONTROL, rts_ ? 11 : 12);
      return;
    case 11:
    case 12:
      if (port_.escape(value == 11 ? comm::SETRTS : comm::CLRRTS)) rts_ = value == 11;
      reply(cpo::SET_CONTROL, rts_ ? 11 : 12);
      return;
    case 13:
      reply(cpo::SET_CONTROL, inCode(inboundFlow(port_.commState())));
      return;
    case 14:
    case 15:
    case 16:
      setInboundFlow(dcb, value == 16 ? Flow::Hardware : value == 15 ? Flow::XonXoff : Flow::None);
      applyFlow(dcb);
      reply(cpo::SET_CONTROL, inCode(inboundFlow(port_.commState())));
      return;
    default:
      break;  // 17..19 and unknown values: answered with what stays in force
  }
  reply(cpo::SET_CONTROL, outCode(outboundFlow(port_.commState())));
}

std::uint8_t Rfc2217Session::modemBits() {
  const DWORD ms = port_.modemStatus();
  std::uint8_t bits = 0;
  if (ms & comm::MS_CTS_ON) bits |= cpo::MS_CTS;
  if (ms & comm::MS_DSR_ON) bits |= cpo::MS_DSR;
  if (ms & comm::MS_RING_ON) bits |= cpo::MS_RI;
  if (ms & comm::MS_RLSD_ON) bits |= cpo::MS_DCD;
  return bits;
}

void Rfc2217Session::observeModem() {
  const std::uint8_t bits = modemBits();
  if (!modemKnown_) {
    lastModem_ = bits;
    modemKnown_ = true;
    modemFirstOwed_ = true;  // the client learns the lines once, whatever its mask
    return;
  }
  const std::uint8_t changed = bits ^ lastModem_;
  std::uint8_t deltas = 0;
  if (changed & cpo::MS_CTS) deltas |= cpo::MS_DELTA_CTS;
  if (changed & cpo::MS_DSR) deltas |= cpo::MS_DELTA_DSR;
  if (changed & cpo::MS_DCD) deltas |= cpo::MS_DELTA_DCD;
  if ((changed & cpo::MS_RI) && !(bits & cpo::MS_RI)) deltas |= cpo::MS_TERI;
  lastModem_ = bits;
  heldChanged_ |= changed;
  heldDeltas_ |= deltas;
}

// The client's poll: the lines now, with what changed since it was last told.
void Rfc2217Session::notifyModem() {
  observeModem();
  tellModem();
}

void Rfc2217Session::tellModem() {
  reply(cpo::NOTIFY_MODEMSTATE, static_cast<std::uint8_t>((lastModem_ | heldDeltas_) & modemMask_));
  modemFirstOwed_ = false;
  heldChanged_ = heldDeltas_ = 0;
}

void Rfc2217Session::pollModem(bool mayNotify) {
  if (!comPort_) return;
  observeModem();
  // Changes the client did not ask for are dropped, as they come.
  if (!modemFirstOwed_ && !((heldChanged_ | heldDeltas_) & modemMask_)) {
    heldChanged_ = heldDeltas_ = 0;
    return;
  }
  if (mayNotify) tellModem();
}

void Rfc2217Session::lineErrors(DWORD ceBits) {
  if (!comPort_) return;
  std::uint8_t ls = 0;
  if (ceBits & (CE_OVERRUN | CE_RXOVER)) ls |= cpo::LS_OVERRUN;
  if (ceBits & CE_RXPARITY) ls |= cpo::LS_PARITY;
  if (ceBits & CE_FRAME) ls |= cpo::LS_FRAMING;
  if (ceBits & CE_BREAK) ls |= cpo::LS_BREAK;
  ls &= lineMask_;
  if (ls) reply(cpo::NOTIFY_LINESTATE, ls);
}

}  // namespace qx::sim::bridge
