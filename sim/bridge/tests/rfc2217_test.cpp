// The telnet COM-PORT-OPTION server side against a recording serial port:
// negotiation, escaping, every port command and the notifications.
#include "sim/bridge/rfc2217.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/bridge/line_settings.h"
#include "sim/comm/comm_port.h"

namespace qx::sim::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// A port that keeps its DCB and modem lines and records what it was asked.
class RecordingPort final : public SerialControl {
 public:
  DCB dcb = defaultLineSettings();
  DWORD modem = 0;
  bool refuseSettings = false;
  bool refuseEscapes = false;
  std::vector<DWORD> escapes;
  std::vector<DWORD> purges;
  int sets = 0;

  DCB commState() override { return dcb; }
  bool setCommState(const DCB& d) override {
    if (refuseSettings) return false;
    dcb = d;
    ++sets;
    return true;
  }
  bool escape(DWORD f) override {
    escapes.push_back(f);
    return !refuseEscapes;
  }
  DWORD modemStatus() override { return modem; }
  void purge(DWORD flags) override { purges.push_back(flags); }
};

Bytes sb(std::uint8_t cmd, Bytes value) {
  Bytes b{IAC, SB, COM_PORT_OPTION, cmd};
  for (auto v : value) {
    b.push_back(v);
    if (v == IAC) b.push_back(IAC);
  }
  b.insert(b.end(), {IAC, SE});
  return b;
}

class Rfc2217Test : public ::testing::Test {
 protected:
  RecordingPort port;
  Rfc2217Session s{port, "qxsim COM5"};
  Bytes toPort;

  // Feeds the client's bytes and returns (and clears) the server's answer.
  Bytes feed(const Bytes& in) {
    s.output().clear();
    s.receive(in, toPort);
    Bytes out = s.output();
    s.output().clear();
    return out;
  }
  // The session with the option agreed, as after a client's WILL.
  void agree() {
    s.start();
    feed({IAC, WILL, COM_PORT_OPTION});
  }
};

TEST_F(Rfc2217Test, OffersBinarySgaAndTheComPortOption) {
  s.start();
  EXPECT_EQ(s.output(), (Bytes{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, COM_PORT_OPTION}));
  EXPECT_FALSE(s.comPortActive());
}

TEST_F(Rfc2217Test, NegotiationSettlesWithoutLoops) {
  s.start();
  port.modem = comm::MS_CTS_ON;
  // What a client sends on connect, and its answers to our offers.
  const Bytes reply = feed({IAC, DO, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, COM_PORT_OPTION, IAC, WILL,
                            COM_PORT_OPTION, IAC, DO, BINARY, IAC, WILL, BINARY});
  // ECHO refused, their SGA accepted once, our SGA and BINARY already on, the
  // option agreed (WILL for their DO) and the modem lines told at once.
  Bytes expected{IAC, WONT, ECHO, IAC, DO, SGA, IAC, WILL, COM_PORT_OPTION};
  const Bytes modem = sb(cpo::NOTIFY_MODEMSTATE + 100, {cpo::MS_CTS});
  expected.insert(expected.end(), modem.begin(), modem.end());
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(s.comPortActive());
  // The same answers again change nothing and draw nothing.
  EXPECT_EQ(feed({IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, WILL, COM_PORT_OPTION, IAC,
                  DO, COM_PORT_OPTION}),
            Bytes{});
  EXPECT_TRUE(toPort.empty());
}

TEST_F(Rfc2217Test, UnknownOptionsAreRefusedAndWithdrawalsAcknowledged) {
  s.start();
  EXPECT_EQ(feed({IAC, WILL, 24, IAC, DO, 31}), (Bytes{IAC, DONT, 24, IAC, WONT, 31}));
  EXPECT_EQ(feed({IAC, DONT, BINARY}), (Bytes{IAC, WONT, BINARY}));
  EXPECT_EQ(feed({IAC, DONT, BINARY}), Bytes{});  // already off
  feed({IAC, WILL, COM_PORT_OPTION});
  EXPECT_TRUE(s.comPortActive());
  EXPECT_EQ(feed({IAC, WONT, COM_PORT_OPTION}), (Bytes{IAC, DONT, COM_PORT_OPTION}));
  EXPECT_FALSE(s.comPortActive());
  EXPECT_EQ(feed({IAC, WONT, COM_PORT_OPTION}), Bytes{});  // already off
  EXPECT_EQ(feed({IAC, DO, COM_PORT_OPTION}).size(), 3u + 7u);  // WILL, and the modem lines
  EXPECT_EQ(feed({IAC, DONT, COM_PORT_OPTION}), (Bytes{IAC, WONT, COM_PORT_OPTION}));
  EXPECT_EQ(feed({IAC, DONT, COM_PORT_OPTION}), Bytes{});
  EXPECT_FALSE(s.comPortActive());
}

TEST_F(Rfc2217Test, DataIsUnescapedInAndEscapedOut) {
  agree();
  EXPECT_EQ(feed({'a', IAC, IAC, 'b', IAC, NOP, 'c', 0x00, 0x0D}), Bytes{});
  EXPECT_EQ(toPort, (Bytes{'a', IAC, 'b', 'c', 0x00, 0x0D}));
  s.send(Bytes{1, IAC, 2});
  EXPECT_EQ(s.output(), (Bytes{1, IAC, IAC, 2}));
}

TEST_F(Rfc2217Test, CommandsSplitAcrossReadsAreAssembled) {
  agree();
  const Bytes cmd = sb(cpo::SET_BAUDRATE, {0x00, 0x01, 0xC2, 0x00});
  Bytes out;
  for (auto b : cmd) {
    auto r = feed({b});
    out.insert(out.end(), r.begin(), r.end());
  }
  EXPECT_EQ(port.dcb.BaudRate, 115200u);
  EXPECT_EQ(out, sb(cpo::SET_BAUDRATE + 100, {0x00, 0x01, 0xC2, 0x00}));
}

TEST_F(Rfc2217Test, BaudRateSetQueriedAndRefused) {
  agree();
  EXPECT_EQ(feed(sb(cpo::SET_BAUDRATE, {0x00, 0x0E, 0x10, 0x00})), sb(101, {0x00, 0x0E, 0x10, 0x00}));
  EXPECT_EQ(port.dcb.BaudRate, 921600u);
  EXPECT_EQ(feed(sb(cpo::SET_BAUDRATE, {0, 0, 0, 0})), sb(101, {0x00, 0x0E, 0x10, 0x00}));  // query
  // A value with an IAC byte travels doubled both ways.
  EXPECT_EQ(feed(sb(cpo::SET_BAUDRATE, {0x00, 0x00, 0x25, 0xFF})), sb(101, {0x00, 0x00, 0x25, 0xFF}));
  EXPECT_EQ(port.dcb.BaudRate, 0x25FFu);
  port.refuseSettings = true;
  EXPECT_EQ(feed(sb(cpo::SET_BAUDRATE, {0x00, 0x00, 0x4B, 0x00})), sb(101, {0x00, 0x00, 0x25, 0xFF}));
}

struct FormatCase {
  std::uint8_t cmd, value;
  BYTE DCB::*field;
  BYTE expectedField;
  std::uint8_t answer;
};

TEST_F(Rfc2217Test, DataSizeParityAndStopSize) {
  agree();
  const FormatCase cases[] = {
      {cpo::SET_DATASIZE, 7, &DCB::ByteSize, 7, 7},
      {cpo::SET_DATASIZE, 5, &DCB::ByteSize, 5, 5},
      {cpo::SET_DATASIZE, 9, &DCB::ByteSize, 5, 5},   // impossible: answered with what stays
      {cpo::SET_DATASIZE, 0, &DCB::ByteSize, 5, 5},   // query
      {cpo::SET_PARITY, 3, &DCB::Parity, EVENPARITY, 3},
      {cpo::SET_PARITY, 2, &DCB::Parity, ODDPARITY, 2},
      {cpo::SET_PARITY, 4, &DCB::Parity, MARKPARITY, 4},
      {cpo::SET_PARITY, 5, &DCB::Parity, SPACEPARITY, 5},
      {cpo::SET_PARITY, 0, &DCB::Parity, SPACEPARITY, 5},
      {cpo::SET_PARITY, 1, &DCB::Parity, NOPARITY, 1},
      {cpo::SET_STOPSIZE, 2, &DCB::StopBits, TWOSTOPBITS, 2},
      {cpo::SET_STOPSIZE, 3, &DCB::StopBits, ONE5STOPBITS, 3},
      {cpo::SET_STOPSIZE, 1, &DCB::StopBits, ONESTOPBIT, 1},
      {cpo::SET_STOPSIZE, 7, &DCB::StopBits, ONESTOPBIT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.cmd) << " value " << int(c.value));
    EXPECT_EQ(feed(sb(c.cmd, {c.value})), sb(c.cmd + 100, {c.answer}));
    EXPECT_EQ(port.dcb.*c.field, c.expectedField);
  }
  port.dcb.Parity = NOPARITY;
  feed(sb(cpo::SET_PARITY, {3}));
  EXPECT_TRUE(port.dcb.Flags & fParity);
  feed(sb(cpo::SET_PARITY, {1}));
  EXPECT_FALSE(port.dcb.Flags & fParity);
}

struct ControlCase {
  std::uint8_t value;
  std::vector<DWORD> escapes;  // what the port is asked
  std::uint8_t answer;
};

TEST_F(Rfc2217Test, ModemLinesAndBreakThroughEscapes) {
  agree();
  const ControlCase cases[] = {
      {7, {}, 8},  // DTR is raised by the default settings
      {9, {comm::CLRDTR}, 9},   {7, {}, 9},   {8, {comm::SETDTR}, 8},
      {10, {}, 11}, {12, {comm::CLRRTS}, 12}, {10, {}, 12}, {11, {comm::SETRTS}, 11},
      {4, {}, 6},  {5, {comm::SETBREAK}, 5}, {4, {}, 5},   {6, {comm::CLRBREAK}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SET-CONTROL " << int(c.value));
    port.escapes.clear();
    EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {c.value})), sb(105, {c.answer}));
    EXPECT_EQ(port.escapes, c.escapes);
  }
  // A refused escape leaves the line as it was, and the answer says so.
  port.refuseEscapes = true;
  EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {12})), sb(105, {11}));
}

// The port's driver raises DTR and RTS and ends a break whenever it takes new
// settings; what the client set stays in force across a change of rate or
// format, and the answers keep telling the line as it is.
TEST_F(Rfc2217Test, LineStatesOutlastAChangeOfRateOrFormat) {
  agree();
  feed(sb(cpo::SET_CONTROL, {9}));   // DTR off
  feed(sb(cpo::SET_CONTROL, {12}));  // RTS off
  feed(sb(cpo::SET_CONTROL, {5}));   // break on
  for (const Bytes& change : {sb(cpo::SET_BAUDRATE, {0x00, 0x00, 0x4B, 0x00}), sb(cpo::SET_DATASIZE, {7})}) {
    port.escapes.clear();
    const int sets = port.sets;
    feed(change);
    ASSERT_EQ(port.sets, sets + 1);
    EXPECT_EQ(port.escapes, (std::vector<DWORD>{comm::CLRDTR, comm::CLRRTS, comm::SETBREAK}));
  }
  EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {7})), sb(cpo::SET_CONTROL + 100, {9}));
  EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {10})), sb(cpo::SET_CONTROL + 100, {12}));
  EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {4})), sb(cpo::SET_CONTROL + 100, {5}));
  // A refused change leaves the line alone.
  port.refuseSettings = true;
  port.escapes.clear();
  feed(sb(cpo::SET_BAUDRATE, {0x00, 0x00, 0x25, 0x80}));
  EXPECT_TRUE(port.escapes.empty());
}

TEST_F(Rfc2217Test, FlowControlSettings) {
  agree();
  struct Case {
    std::uint8_t value;
    Flow out, in;
    std::uint8_t answer;
  };
  const Case cases[] = {
      {3, Flow::Hardware, Flow::Hardware, 3},  // outbound values set both directions
      {0, Flow::Hardware, Flow::Hardware, 3},  // query outbound
      {13, Flow::Hardware, Flow::Hardware, 16},
      {15, Flow::Hardware, Flow::XonXoff, 15},  // inbound on its own
      {2, Flow::XonXoff, Flow::XonXoff, 2},
      {14, Flow::XonXoff, Flow::None, 14},
      {1, Flow::None, Flow::None, 1},
      {16, Flow::None, Flow::Hardware, 16},
      {17, Flow::None, Flow::Hardware, 1},  // DCD flow is not offered
      {19, Flow::None, Flow::Hardware, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SET-CONTROL " << int(c.value));
    EXPECT_EQ(feed(sb(cpo::SET_CONTROL, {c.value})), sb(105, {c.answer}));
    EXPECT_EQ(outboundFlow(port.dcb), c.out);
    EXPECT_EQ(inboundFlow(port.dcb), c.in);
  }
  // Leaving RTS handshake raises RTS again.
  feed(sb(cpo::SET_CONTROL, {1}));
  EXPECT_EQ(rtsControl(port.dcb), DWORD{RTS_CONTROL_ENABLE});
}

TEST_F(Rfc2217Test, ModemStateNotificationsFollowTheLinesAndTheMask) {
  port.modem = 0;
  agree();
  s.output().clear();
  s.pollModem();
  EXPECT_EQ(s.output(), Bytes{});  // nothing moved
  port.modem = comm::MS_CTS_ON | comm::MS_DSR_ON;
  s.pollModem();
  EXPECT_EQ(s.output(), sb(107, {cpo::MS_CTS | cpo::MS_DSR | cpo::MS_DELTA_CTS | cpo::MS_DELTA_DSR}));
  s.output().clear();
  port.modem = comm::MS_CTS_ON | comm::MS_DSR_ON | comm::MS_RING_ON | comm::MS_RLSD_ON;
  s.pollModem();
  EXPECT_EQ(s.output(), sb(107, {0xF0 | cpo::MS_DELTA_DCD}));
  s.output().clear();
  port.modem = comm::MS_CTS_ON | comm::MS_DSR_ON | comm::MS_RLSD_ON;  // ring ends: trailing edge
  s.pollModem();
  EXPECT_EQ(s.output(), sb(107, {0xB0 | cpo::MS_TERI}));
  // Only CTS asked for: a DSR change says nothing, a CTS change says only CTS.
  EXPECT_EQ(feed(sb(cpo::SET_MODEMSTATE_MASK, {cpo::MS_CTS | cpo::MS_DELTA_CTS})), sb(111, {0x11}));
  port.modem = comm::MS_CTS_ON | comm::MS_RLSD_ON;
  s.pollModem();
  EXPECT_EQ(s.output(), Bytes{});
  port.modem = comm::MS_RLSD_ON;
  s.pollModem();
  EXPECT_EQ(s.output(), sb(107, {cpo::MS_DELTA_CTS}));
  s.output().clear();
  // A client's NOTIFY-MODEMSTATE is a poll.
  EXPECT_EQ(feed(sb(cpo::NOTIFY_MODEMSTATE, {})), sb(107, {0x00}));
}

// Changes seen while the client may not be written to are told in one
// notification once it may: the lines as they are then, with a delta bit for
// every line that moved in between, even one that moved back.
TEST_F(Rfc2217Test, ModemChangesHeldBackAreToldInOne) {
  struct Case {
    const char* what;
    std::vector<DWORD> lines;  // what the port shows at each held poll
    std::uint8_t mask;
    Bytes told;                // at the next poll that may notify
  };
  const Case cases[] = {
      {"CTS on and off again, DSR on", {comm::MS_CTS_ON, comm::MS_DSR_ON}, 0xFF,
       sb(107, {cpo::MS_DSR | cpo::MS_DELTA_CTS | cpo::MS_DELTA_DSR})},
      {"a ring that ended, DCD on", {comm::MS_RING_ON | comm::MS_RLSD_ON, comm::MS_RLSD_ON}, 0xFF,
       sb(107, {cpo::MS_DCD | cpo::MS_TERI | cpo::MS_DELTA_DCD})},
      {"only changes outside the mask", {comm::MS_DSR_ON, 0, comm::MS_DSR_ON}, cpo::MS_CTS | cpo::MS_DELTA_CTS, Bytes{}},
      {"nothing moved", {0, 0}, 0xFF, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPort p;
    Rfc2217Session session{p, "qxsim COM5"};
    Bytes ignored;
    session.start();
    session.receive(Bytes{IAC, WILL, COM_PORT_OPTION}, ignored);
    session.receive(sb(cpo::SET_MODEMSTATE_MASK, {c.mask}), ignored);
    session.output().clear();
    for (const DWORD lines : c.lines) {
      p.modem = lines;
      session.pollModem(false);
    }
    EXPECT_EQ(session.output(), Bytes{});
    session.pollModem(true);
    EXPECT_EQ(session.output(), c.told);
    session.output().clear();
    session.pollModem(true);
    EXPECT_EQ(session.output(), Bytes{});  // told once
  }
}

TEST_F(Rfc2217Test, NothingIsNotifiedBeforeTheOptionIsAgreed) {
  s.start();
  s.output().clear();
  port.modem = comm::MS_CTS_ON;
  s.pollModem();
  s.lineErrors(CE_OVERRUN);
  EXPECT_EQ(s.output(), Bytes{});
}

TEST_F(Rfc2217Test, LineErrorsAreNotifiedWithinTheMask) {
  agree();
  s.output().clear();
  s.lineErrors(CE_OVERRUN | CE_FRAME);
  EXPECT_EQ(s.output(), sb(106, {cpo::LS_OVERRUN | cpo::LS_FRAMING}));
  s.output().clear();
  s.lineErrors(CE_BREAK | CE_RXPARITY);
  EXPECT_EQ(s.output(), sb(106, {cpo::LS_BREAK | cpo::LS_PARITY}));
  s.output().clear();
  EXPECT_EQ(feed(sb(cpo::SET_LINESTATE_MASK, {cpo::LS_BREAK})), sb(110, {cpo::LS_BREAK}));
  s.lineErrors(CE_OVERRUN);
  EXPECT_EQ(s.output(), Bytes{});
  s.lineErrors(CE_BREAK | CE_OVERRUN);
  EXPECT_EQ(s.output(), sb(106, {cpo::LS_BREAK}));
}

TEST_F(Rfc2217Test, PurgeSignatureAndSuspend) {
  agree();
  EXPECT_EQ(feed(sb(cpo::PURGE_DATA, {1})), sb(112, {1}));
  EXPECT_EQ(feed(sb(cpo::PURGE_DATA, {2})), sb(112, {2}));
  EXPECT_EQ(feed(sb(cpo::PURGE_DATA, {3})), sb(112, {3}));
  EXPECT_EQ(port.purges, (std::vector<DWORD>{comm::PURGE_RXCLEAR, comm::PURGE_TXCLEAR,
                                             comm::PURGE_RXCLEAR | comm::PURGE_TXCLEAR}));
  const std::string sig = "qxsim COM5";
  EXPECT_EQ(feed(sb(cpo::SIGNATURE, {})), sb(100, Bytes(sig.begin(), sig.end())));
  EXPECT_EQ(feed(sb(cpo::SIGNATURE, {'x'})), Bytes{});  // the client's own signature
  EXPECT_FALSE(s.suspended());
  feed(sb(cpo::FLOWCONTROL_SUSPEND, {}));
  EXPECT_TRUE(s.suspended());
  feed(sb(cpo::FLOWCONTROL_RESUME, {}));
  EXPECT_FALSE(s.suspended());
}

TEST_F(Rfc2217Test, MalformedSubnegotiationsAreDropped) {
  agree();
  // IAC followed by anything but SE or IAC ends the subnegotiation unread;
  // a subnegotiation of another option is ignored; data flows on.
  EXPECT_EQ(feed({IAC, SB, COM_PORT_OPTION, cpo::SET_DATASIZE, 7, IAC, NOP, 'x'}), Bytes{});
  EXPECT_EQ(port.dcb.ByteSize, 8);
  EXPECT_EQ(feed({IAC, SB, 24, 1, IAC, SE, 'y'}), Bytes{});
  EXPECT_EQ(toPort, (Bytes{'x', 'y'}));
  Bytes huge{IAC, SB, COM_PORT_OPTION, cpo::SIGNATURE};
  huge.insert(huge.end(), 4000, 'z');
  huge.insert(huge.end(), {IAC, SE});
  feed(huge);  // bounded: no crash, ignored as a client signature
  EXPECT_EQ(feed(sb(cpo::SET_DATASIZE, {7})), sb(102, {7}));
}

}  // namespace
}  // namespace qx::sim::bridge
