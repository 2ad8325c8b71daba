// The receive pass: what becomes of each character a scripted peer sends to
// one port (stored, dropped, replaced, counted as an error), input flow control
// on the wire, and the read notification.
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Parity;
using sim::Pin;

constexpr BYTE kXon = 0x11;
constexpr BYTE kXoff = 0x13;
constexpr BYTE kEof = 0x1A;

class ReceiveTest : public PeerPortTest {
 protected:
  using Adjust = std::function<void(_DCB&)>;

  // COM5 as PeerPortTest opens it, keeping every event.
  void Open(const Adjust& adjust, DWORD rxSize = 1024, std::optional<sim::LineFormat> peerFormat = std::nullopt,
            sim::ScriptedPeer::Options options = {}) {
    OpenPort(adjust, rxSize, peerFormat, options);
    call(port, &PORTFUNCTIONS::pPortSetEventMask, 0xFFFFu, nullptr);
    Events();
  }

  // Even parity with ErrorChar 'E' replacing what fails it, and a far end that
  // sends mark parity: 'A' (0x41) arrives with a parity error, 'C' (0x43) without.
  void OpenEvenParityFacingMark() {
    Open(
        [](_DCB& d) {
          d.Parity = 2;
          d.BitMask = fBinary | fPErrChar;
          d.ErrorChar = 'E';
        },
        1024, sim::LineFormat::fromBaud(115200, 8, Parity::Mark, 2));
  }

  // What the receive ring holds, oldest first, without reading it.
  std::string Queued() const {
    std::string out;
    const BYTE* ring = PtrOf<BYTE>(port->QInAddr);
    for (DWORD i = 0; i < port->QInCount; i++) out += static_cast<char>(ring[(port->QInGet + i) % port->QInSize]);
    return out;
  }

  // Events recorded since the last call (and cleared).
  DWORD Events() {
    DWORD events = 0;
    call(port, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &events);
    return events;
  }

  // PortRead of up to n bytes: the bytes, or nullopt when the read failed.
  std::optional<std::string> Read(DWORD n = 4096) {
    auto buf = buffer(n ? n : 1);
    DWORD got = 0xDEAD;
    if (!call(port, &PORTFUNCTIONS::pPortRead, buf.data(), n, &got)) {
      EXPECT_EQ(got, 0u);
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(buf.data()), got);
  }

  DWORD ClearError() {
    DWORD errors = 0xDEAD;
    call(port, &PORTFUNCTIONS::pPortClearError, static_cast<_COMSTAT*>(nullptr), &errors);
    return errors;
  }
};

// --- output flow characters ---------------------------------------------------------

struct FlowCharCase {
  const char* name;
  DWORD bitMask;
  std::string stored;
  bool rxFlag;  // EvtChar1 is XoffChar
};
void PrintTo(const FlowCharCase& c, std::ostream* os) { *os << c.name; }


class FlowCharacters : public ReceiveTest, public ::testing::WithParamInterface<FlowCharCase> {};

TEST_P(FlowCharacters, AreStoredOnlyWithoutOutX) {
  Open([](_DCB& d) {
    d.BitMask = GetParam().bitMask;
    d.EvtChar1 = kXoff;
  });
  Send("a\x13" "b\x11" "c");
  EXPECT_EQ(Queued(), GetParam().stored);
  EXPECT_EQ((Events() & EV_RXFLAG) != 0, GetParam().rxFlag);
  EXPECT_EQ(port->dwCommError, 0u);
  EXPECT_EQ(rec->HoldFlags & XoffReceived, 0) << "the XON after the XOFF ends the hold";
}

INSTANTIATE_TEST_SUITE_P(ReceiveRules, FlowCharacters,
                         ::testing::Values(FlowCharCase{"OutX", fBinary | fOutX, "abc", false},
                                           FlowCharCase{"NoOutX", fBinary, "a\x13" "b\x11" "c", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, XoffHoldsOutputUntilXon) {
  Open([](_DCB& d) { d.BitMask = fBinary | fOutX; });
  Send("\x13");
  EXPECT_TRUE(rec->HoldFlags & XoffReceived);
  auto data = buffer(4);
  std::memcpy(data.data(), "wxyz", 4);
  DWORD written = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, data.data(), 4u, &written);
  runMs(5);
  EXPECT_EQ(far->text(), "") << "output is held by the received XOFF";
  Send("\x11");
  runMs(2);
  EXPECT_EQ(far->text(), "wxyz");
  EXPECT_EQ(Queued(), "");
}

TEST_F(ReceiveTest, PassWithEveryCharacterDroppedStillRecordsRxChar) {
  Open([](_DCB& d) { d.BitMask = fBinary | fNullStrip | fOutX; });
  Send(std::string("\0\x11\0", 3));
  EXPECT_EQ(port->QInCount, 0u);
  EXPECT_EQ(Events() & (EV_RXCHAR | EV_RXFLAG), EV_RXCHAR);
  Send(std::string("\0x\0", 3));
  EXPECT_EQ(Queued(), "x") << "only the nulls are stripped";
}

TEST_F(ReceiveTest, DataMaskAppliesToSevenBitCharacters) {
  Open([](_DCB& d) {
    d.ByteSize = 7;
    d.Parity = 2;
  });
  Send("Az");
  EXPECT_EQ(Queued(), "Az");
  EXPECT_EQ(rec->RxDataMask, 0x7F);
}

// A client that first sets only the rate (mask SetBaudRate) programs the line
// format from the stored settings, 8 bits after open; characters keep all
// eight bits instead of being masked to nothing.
TEST_F(ReceiveTest, RateOnlyFirstSettingsKeepEveryDataBit) {
  addPort(board, 0, "COM5");
  far = &peer(board, 0);
  port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port, 1024, 1024));
  _DCB dcb{};
  call(port, &PORTFUNCTIONS::pPortGetCommState, &dcb);
  dcb.DCBLength = sizeof dcb;
  dcb.BaudRate = 115200;
  constexpr DWORD kBaudRateOnly = 0x00000001;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &dcb, kBaudRateOnly));
  rec = RecordOf(port);
  Send("Az\xE9");
  EXPECT_EQ(Queued(), "Az\xE9");
  EXPECT_EQ(rec->RxDataMask, 0xFF);
}

// --- parity replacement ------------------------------------------------------------------

// The peer sends with mark parity to a port that expects even parity: a
// character with an even number of one bits arrives with a parity error
// ('A', 0x41), one with an odd number does not ('C', 0x43).
struct ParityCase {
  const char* name;
  BYTE errorChar;
  std::string sent;
  std::string stored;  // '#' stands for ErrorChar
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }


class ParityReplacement : public ReceiveTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(ParityReplacement, StoresErrorCharForTheCharacterThatHadTheError) {
  const ParityCase& c = GetParam();
  Open(
      [&](_DCB& d) {
        d.Parity = 2;
        d.BitMask = fPErrChar | fNullStrip | fOutX;  // not binary: EofChar counts
        d.ErrorChar = c.errorChar;
        d.EofChar = kEof;
        d.EvtChar1 = c.errorChar;
      },
      1024, sim::LineFormat::fromBaud(115200, 8, Parity::Mark, 2));
  std::string expected = c.stored;
  for (char& ch : expected)
    if (ch == '#') ch = static_cast<char>(c.errorChar);
  Send(c.sent);
  EXPECT_EQ(Queued(), expected);
  EXPECT_EQ(port->dwCommError, CE_RXPARITY);
  const DWORD events = Events();
  EXPECT_TRUE(events & EV_ERR);
  EXPECT_TRUE(events & EV_RXFLAG) << "the replacement equals EvtChar1";
  EXPECT_EQ(rec->HoldFlags & XoffReceived, 0) << "a replacement is never a flow character";
  EXPECT_EQ(rec->PortFlags & EofReceived, 0) << "nor an end of file";
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveRules, ParityReplacement,
    ::testing::Values(ParityCase{"FirstOfPass", 'E', "ACCC", "#CCC"}, ParityCase{"SecondOfPass", 'E', "CACC", "C#CC"},
                      ParityCase{"LastOfPass", 'E', "CCCA", "CCC#"}, ParityCase{"Several", 'E', "ACAC", "#C#C"},
                      ParityCase{"ErrorCharZero", 0x00, "CAC", "C#C"}, ParityCase{"ErrorCharXoff", kXoff, "CA", "C#"},
                      ParityCase{"ErrorCharXon", kXon, "AC", "#C"}, ParityCase{"ErrorCharEof", kEof, "CAC", "C#C"}),
    [](const auto& info) { return std::string(info.param.name); });

// The latched status is reported through the error mask of the settings: with
// no parity a PE bit never becomes CE_RXPARITY. A status with every error bit
// is put in the latch as the line-status handler would leave it.
struct MaskCase {
  const char* name;
  BYTE parity;
  DWORD errors;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class LatchedStatusMask : public ReceiveTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(LatchedStatusMask, ErrorsAreReportedThroughLineErrorMask) {
  Open([](_DCB& d) { d.Parity = GetParam().parity; }, 1024,
       sim::LineFormat::fromBaud(115200, 8, GetParam().parity ? Parity::Even : Parity::None, 2));
  rec->PendingLineStatus = LSR_DR | LSR_OE | LSR_PE | LSR_FE | LSR_BI;
  Send("a");
  EXPECT_EQ(port->dwCommError, GetParam().errors);
  EXPECT_EQ(rec->PendingLineStatus, 0) << "consumed once";
  EXPECT_EQ(Queued(), "a");
  ClearError();
  Send("b");
  EXPECT_EQ(port->dwCommError, 0u) << "the next pass has nothing latched";
}

INSTANTIATE_TEST_SUITE_P(ReceiveRules, LatchedStatusMask,
                         ::testing::Values(MaskCase{"NoParity", 0, CE_OVERRUN | CE_FRAME | CE_BREAK},
                                           MaskCase{"EvenParity", 2, CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, ParityErrorWithoutReplacementKeepsTheCharacter) {
  Open([](_DCB& d) { d.Parity = 2; }, 1024, sim::LineFormat::fromBaud(115200, 8, Parity::Mark, 2));
  Send("CAC");
  EXPECT_EQ(Queued(), "CAC");
  EXPECT_EQ(port->dwCommError, CE_RXPARITY);
}

// A flow character sent or received in the middle of a pass makes the
// transmitter poll LSR, which would clear the next character's error bits.
struct KeptStatusCase {
  const char* name;
  DWORD bitMask;
  std::string sent;
  std::string stored;  // 'E' is ErrorChar
  std::string answered;
};
void PrintTo(const KeptStatusCase& c, std::ostream* os) { *os << c.name; }

class StatusAroundFlowCharacters : public ReceiveTest, public ::testing::WithParamInterface<KeptStatusCase> {};

TEST_P(StatusAroundFlowCharacters, NextCharacterKeepsItsParityError) {
  const KeptStatusCase& c = GetParam();
  Open(
      [&](_DCB& d) {
        d.Parity = 2;
        d.BitMask = fBinary | fPErrChar | c.bitMask;
        d.ErrorChar = 'E';
        d.XonChar = 0x01;  // odd, as XoffChar: no parity error of its own
        d.XonLim = 4;
        d.XoffLim = 60;  // XOFF at the fourth stored character
      },
      64, sim::LineFormat::fromBaud(115200, 8, Parity::Mark, 2));
  Send(c.sent);
  EXPECT_EQ(Queued(), c.stored);
  EXPECT_EQ(port->dwCommError, CE_RXPARITY);
  EXPECT_TRUE(Events() & EV_ERR);
  EXPECT_EQ(far->text(), c.answered);
}

// The transmitter's helpers read LSR, which clears the error bits of the
// character at the head of the receive FIFO and its line-status interrupt: a
// character with a parity error that arrived while interrupts were off keeps
// its error all the same when one of them runs first.
struct LsrPollCase {
  const char* name;
  void (*poll)(PortRecord*);
};
void PrintTo(const LsrPollCase& c, std::ostream* os) { *os << c.name; }

class StatusAcrossLsrPolls : public ReceiveTest, public ::testing::WithParamInterface<LsrPollCase> {};

TEST_P(StatusAcrossLsrPolls, TheCharacterKeepsItsError) {
  OpenEvenParityFacingMark();
  const DWORD flags = DisableInterrupts();
  far->send("A");
  run(200 * kMicro);
  GetParam().poll(rec);
  RestoreInterrupts(flags);
  Send("C");
  EXPECT_EQ(Queued(), "EC");
  EXPECT_EQ(port->dwCommError, static_cast<DWORD>(CE_RXPARITY));
  EXPECT_TRUE(Events() & EV_ERR);
}

// The ACK a read owes goes out from the caller's context; a line error the
// wait for the transmitter comes across is told to the client there, as no
// interrupt will report it.
TEST_F(ReceiveTest, ALineErrorTheOwedAckComesAcrossIsNotified) {
  OpenEvenParityFacingMark();
  call(port, &PORTFUNCTIONS::pPortSetEventMask, static_cast<DWORD>(EV_ERR), nullptr);
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortEnableNotification, Notifier(), 0x77u));
  const DWORD flags = DisableInterrupts();
  rec->HoldFlags |= AckOwed;
  far->send("A");
  run(200 * kMicro);
  ReleaseRxFlow(rec);
  RestoreInterrupts(flags);
  EXPECT_EQ(noticesOf(CN_EVENT).size(), 1u);
  Send("C");
  EXPECT_EQ(Queued(), "EC") << "the character keeps its error";
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveRules, StatusAcrossLsrPolls,
    ::testing::Values(LsrPollCase{"RestartTransmitter", [](PortRecord* p) { (void)RestartTransmitter(p); }},
                      LsrPollCase{"SendFlowCharNow", [](PortRecord* p) { SendFlowCharNow(p, 0x11); }}),
    [](const auto& info) { return std::string(info.param.name); });

// New settings that program the FIFOs throw away what they hold: the line
// status latched for a character among it goes with it and does not fall on
// the next good character. Settings that leave the FIFOs alone leave the
// character and its status for the receive pass.
struct ThrownAwayCase {
  const char* name;
  std::vector<DWORD> rates;  // the settings applied while the status is latched
  std::string stored;
  DWORD error;
};
void PrintTo(const ThrownAwayCase& c, std::ostream* os) { *os << c.name; }

class LatchedStatusAcrossSettings : public ReceiveTest, public ::testing::WithParamInterface<ThrownAwayCase> {};

TEST_P(LatchedStatusAcrossSettings, GoesWithItsCharacter) {
  const ThrownAwayCase& c = GetParam();
  OpenEvenParityFacingMark();
  far->send("A");
  ASSERT_TRUE(runUntil([&] { return rec->PendingLineStatus != 0; }, now() + kMilli));
  for (DWORD rate : c.rates) {
    _DCB d{};
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortGetCommState, &d));
    d.BaudRate = rate;
    ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &d, kAllFields));
  }
  Send("C");
  EXPECT_EQ(Queued(), c.stored);
  EXPECT_EQ(port->dwCommError, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveRules, LatchedStatusAcrossSettings,
    ::testing::Values(ThrownAwayCase{"RateChangedAndBack", {57600, 115200}, "C", 0},
                      ThrownAwayCase{"SameRate", {115200}, "EC", CE_RXPARITY}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ReceiveRules, StatusAroundFlowCharacters,
    ::testing::Values(KeptStatusCase{"XoffSent", fInX, "CCCCACCC", "CCCCECCC", "\x13"},
                      KeptStatusCase{"XonReceived", fOutX, "C\x01" "AC", "CEC", ""},
                      KeptStatusCase{"EnqAcknowledged", fOutX | fEnqAck, "C\x13" "AC", "CEC", "\x01"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- end of file ------------------------------------------------------------------------------

TEST_F(ReceiveTest, EofInNonBinaryModeEndsReception) {
  Open([](_DCB& d) {
    d.BitMask = 0;
    d.EofChar = kEof;
  });
  Send("ab\x1A");
  EXPECT_EQ(Queued(), "ab");
  EXPECT_EQ(port->dwCommError, 0u);
  Send("cd");
  EXPECT_EQ(Queued(), "ab");
  EXPECT_EQ(port->dwCommError, CE_RXOVER);
  _COMSTAT stat{};
  call(port, &PORTFUNCTIONS::pPortGetQueueStatus, &stat);
  EXPECT_EQ(stat.BitMask & fEof, fEof);

  EXPECT_EQ(Read(), std::nullopt) << "the overflow error refuses reads";
  EXPECT_EQ(port->dwLastError, CE_RXOVER);
  EXPECT_EQ(ClearError(), CE_RXOVER);
  EXPECT_EQ(Read(), "ab");
  // The ring is empty after the end of file: success with nothing read.
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(port->dwLastError, 0u);
  Send("e");
  EXPECT_EQ(port->dwCommError, CE_RXOVER) << "still after EOF";
}

TEST_F(ReceiveTest, EofCharIsDataInBinaryMode) {
  Open([](_DCB& d) { d.EofChar = kEof; });
  Send("a\x1A" "b");
  EXPECT_EQ(Queued(), "a\x1A" "b");
  EXPECT_EQ(rec->PortFlags & EofReceived, 0);
}

// --- overflow ------------------------------------------------------------------------------------

TEST_F(ReceiveTest, FullRingLosesEvenFlowCharacters) {
  Open([](_DCB& d) { d.BitMask = fBinary | fOutX; }, 16);
  Send("0123456789abcdef");
  ASSERT_EQ(port->QInCount, 16u);
  EXPECT_EQ(port->dwCommError, 0u);
  Send("\x13" "z");
  EXPECT_EQ(Queued(), "0123456789abcdef");
  EXPECT_EQ(port->dwCommError, CE_RXOVER);
  EXPECT_EQ(rec->HoldFlags & XoffReceived, 0) << "the XOFF was lost with the overflow";
}

// --- input flow control -------------------------------------------------------------------

struct EngageCase {
  const char* name;
  DWORD xoffLim;
  DWORD sendCount;
  bool engaged;
};
void PrintTo(const EngageCase& c, std::ostream* os) { *os << c.name; }


class InputFlowEngage : public ReceiveTest, public ::testing::WithParamInterface<EngageCase> {};

TEST_P(InputFlowEngage, LowersRtsAndSendsXoffOnceAtXoffPoint) {
  const EngageCase& c = GetParam();
  Open([&](_DCB& d) {
    d.BitMask = fBinary | fRTSFlow | fInX;
    d.XoffLim = c.xoffLim;
    d.XonLim = 0;
  }, 64);
  ASSERT_TRUE(far->boardOutput(Pin::RTS));
  Send(std::string(c.sendCount, 'x'));
  EXPECT_EQ(!far->boardOutput(Pin::RTS), c.engaged);
  EXPECT_EQ((rec->HoldFlags & (RxLinesLowered | XoffSent)) == (RxLinesLowered | XoffSent), c.engaged);
  EXPECT_EQ(far->text(), c.engaged ? "\x13" : "") << "one XOFF, together with the line";
}

INSTANTIATE_TEST_SUITE_P(ReceiveRules, InputFlowEngage,
                         ::testing::Values(EngageCase{"XoffLimAboveQInSizeNever", 0xFFFFFFFF, 100, false},
                                           EngageCase{"XoffLimAboveQInSizeByOne", 65, 100, false},
                                           EngageCase{"XoffLimEqualsQInSizeAtFirst", 64, 1, true},
                                           EngageCase{"BelowPoint", 16, 47, false},
                                           EngageCase{"AtPoint", 16, 48, true},
                                           EngageCase{"PastPoint", 16, 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, DtrFlowLowersDtr) {
  Open([](_DCB& d) {
    d.BitMask = fBinary | fDTRFlow;
    d.XoffLim = 8;
    d.XonLim = 2;
  }, 32);
  ASSERT_TRUE(far->boardOutput(Pin::DTR));
  Send(std::string(24, 'x'));
  EXPECT_FALSE(far->boardOutput(Pin::DTR));
  EXPECT_TRUE(far->boardOutput(Pin::RTS)) << "only the configured line is lowered";
  EXPECT_EQ(Read(22), std::string(22, 'x'));
  EXPECT_TRUE(far->boardOutput(Pin::DTR));
}

// --- ENQ/ACK and ETX/ACK: the peer's ENQ or ETX is our XoffChar ---------------------------------

struct AckCase {
  const char* name;
  DWORD protocol;
  DWORD queuedBefore;
  bool answered;
};
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }


class EnqEtxAcknowledgement : public ReceiveTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(EnqEtxAcknowledgement, AnswersWithXonWhileTheRingHasRoom) {
  const AckCase& c = GetParam();
  Open([&](_DCB& d) {
    d.BitMask = fBinary | fOutX | c.protocol;
    d.XonLim = 4;
  });
  Send(std::string(c.queuedBefore, 'q'));
  Send("\x13");
  EXPECT_EQ(far->text(), c.answered ? "\x11" : "");
  EXPECT_EQ((rec->HoldFlags & XoffReceived) != 0, !c.answered);
  EXPECT_EQ(port->QInCount, c.queuedBefore) << "the ENQ/ETX is not stored";
}

INSTANTIATE_TEST_SUITE_P(ReceiveRules, EnqEtxAcknowledgement,
                         ::testing::Values(AckCase{"EnqEmpty", fEnqAck, 0, true}, AckCase{"EnqAtXonLim", fEnqAck, 4, true},
                                           AckCase{"EnqAboveXonLim", fEnqAck, 5, false},
                                           AckCase{"EtxAtXonLim", fEtxAck, 4, true},
                                           AckCase{"EtxAboveXonLim", fEtxAck, 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An ENQ/ETX that found the ring above XonLim is answered by the read that brings
// the ring down to XonLim; the peer would otherwise wait for ever.
TEST_F(ReceiveTest, OwedAcknowledgementGoesOutWhenAReadMakesRoom) {
  Open([&](_DCB& d) {
    d.BitMask = fBinary | fOutX | fEtxAck;
    d.XonLim = 4;
  });
  Send(std::string(9, 'q'));
  Send("\x13");
  ASSERT_EQ(far->text(), "") << "no answer while the ring holds more than XonLim";
  EXPECT_EQ(Read(4), "qqqq");
  runMs(5);
  EXPECT_EQ(far->text(), "") << "9 - 4 = 5 bytes still above XonLim";
  EXPECT_EQ(Read(1), "q");
  runMs(5);
  EXPECT_EQ(far->text(), "\x11") << "the owed ACK, once";
  EXPECT_EQ(rec->HoldFlags & (XoffReceived | AckOwed), 0) << "our own output is free again";
  EXPECT_EQ(Read(4), "qqqq");
  runMs(5);
  EXPECT_EQ(far->text(), "\x11") << "nothing more is owed";
}

// --- read notification ------------------------------------------------------------------------

TEST_F(ReceiveTest, ReadThresholdZeroNotifiesOnceUntilARead) {
  Open([](_DCB&) {});
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 0u, Notifier(), 77u);
  Send("a");
  ASSERT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  EXPECT_EQ(noticesOf(CN_RECEIVE)[0].refData, 77u);
  Send("bc");
  runMs(300);  // the read timer adds nothing either
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  EXPECT_EQ(Read(), "abc");
  Send("d");
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 2u);
}

TEST_F(ReceiveTest, ReadThresholdNotifiesWhenReachedAndRearmsBelowIt) {
  Open([](_DCB&) {});
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 4u, Notifier(), 0u);
  Send("abc");
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 0u);
  Send("d");
  ASSERT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  Send("efgh");
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  EXPECT_EQ(Read(6), "abcdef");
  Send("i");  // stored below the threshold: re-armed, not notified
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  Send("j");
  EXPECT_EQ(noticesOf(CN_RECEIVE).size(), 2u);
}

// --- closing ------------------------------------------------------------------------------------

TEST_F(ReceiveTest, ClosingPortStoresNothingButRecordsEvents) {
  Open([](_DCB& d) { d.EvtChar1 = 'y'; });
  rec->OpenFlags |= Closing;
  Send("xyz");
  EXPECT_EQ(port->QInCount, 0u);
  EXPECT_EQ(Events() & (EV_RXCHAR | EV_RXFLAG), EV_RXCHAR | EV_RXFLAG);
  rec->OpenFlags &= static_cast<BYTE>(~Closing);
}

TEST_F(ReceiveTest, PassStampsTheReceiveTime) {
  Open([](_DCB&) {});
  port->dwLastReceiveTime = 0;
  runMs(50);
  Send("a");
  EXPECT_NE(port->dwLastReceiveTime, 0u);
  EXPECT_LE(port->dwLastReceiveTime, Get_System_Time());
}

// --- two ports on a null-modem cable, a writer faster than the reader ------------------------

constexpr DWORD kBaud = 921600;
constexpr DWORD kQueue = 4096;
constexpr DWORD kLimit = 1024;  // XonLim and XoffLim

// A reproducible byte stream; with XON/XOFF output control the flow
// characters cannot be data, so they are moved out of the way.
std::vector<std::uint8_t> Stream(std::size_t n, bool avoidFlowChars) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
    if (avoidFlowChars && (b == kXon || b == kXoff)) b ^= 0x40;
  }
  return out;
}

class NullModemPair : public SerialTest {
 protected:
  // Writer COM5 on board A, reader COM6 on board B: separate interrupt lines,
  // so the reader's line can be held off alone.
  void Connect(DWORD bitMask, DWORD rxQueue = kQueue, Bytes trigger = kTrigger, DWORD baud = kBaud) {
    addPort(boardA, 0, "COM5", trigger);
    addPort(boardB, 0, "COM6", trigger);
    nullModem(boardA, 0, boardB, 0);
    writer = Configure("COM5", bitMask, rxQueue, baud);
    reader = Configure("COM6", bitMask, rxQueue, baud);
    // The register taps would keep every access of a long transfer.
    tap(boardA).clear();
    tap(boardB).clear();
  }

  PortData* Configure(const std::string& name, DWORD bitMask, DWORD rxQueue, DWORD baud) {
    PortData* p = open(name);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(setup(p, rxQueue, kQueue));
    _DCB dcb{};
    call(p, &PORTFUNCTIONS::pPortGetCommState, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 0;
    dcb.BitMask = bitMask;
    dcb.XonLim = kLimit;
    dcb.XoffLim = kLimit;
    EXPECT_TRUE(call(p, &PORTFUNCTIONS::pPortSetCommState, &dcb, kAllFields));
    return p;
  }

  DWORD TxFree(PortData* p) {
    _COMSTAT stat{};
    call(p, &PORTFUNCTIONS::pPortGetQueueStatus, &stat);
    return kQueue - stat.cbOutque;
  }

  // Every 2 ms the writer tops up its transmit queue (never more than fits,
  // so it records no CE_TXFULL); every 10 ms the reader takes at most
  // readChunk bytes. Ends when `total` bytes were read or after `limit`.
  void Run(const std::vector<std::uint8_t>& data, std::size_t total, DWORD readChunk, Nanos limit) {
    auto out = buffer(kQueue);
    auto in = buffer(readChunk);
    const Nanos end = now() + limit;
    unsigned tick = 0;
    while (received.size() < total && now() < end) {
      const std::size_t n = std::min<std::size_t>(TxFree(writer), data.size() - written);
      if (n) {
        std::memcpy(out.data(), data.data() + written, n);
        DWORD accepted = 0;
        call(writer, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(n), &accepted);
        written += accepted;
      }
      runMs(2);
      tap(boardA).clear();
      tap(boardB).clear();
      if (++tick % 5) continue;
      DWORD got = 0;
      if (!call(reader, &PORTFUNCTIONS::pPortRead, in.data(), readChunk, &got)) {
        readFailures++;
        continue;
      }
      received.insert(received.end(), in.data(), in.data() + got);
    }
  }

  Board& boardA = addBoard(BoardModel::XR17C154, 10);
  Board& boardB = addBoard(BoardModel::XR17C154, 11);
  PortData* writer = nullptr;
  PortData* reader = nullptr;
  std::size_t written = 0;
  std::vector<std::uint8_t> received;
  unsigned readFailures = 0;
};

// Bytes per 10 ms the reader takes: about half of what the line carries.
struct FlowCase {
  const char* name;
  DWORD bitMask;
  Pin readerLine;  // the reader's handshake output; TX for XON/XOFF
  std::size_t bytes;
  DWORD baud;
  DWORD readChunk;
  bool fifo;  // without: TriggerLevel 01 01, one byte per interrupt
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class FlowControlEndToEnd : public NullModemPair, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControlEndToEnd, DataCrossesWithoutLossAndTheFlowIsSeenOnTheWire) {
  const FlowCase& c = GetParam();
  const bool xonxoff = c.readerLine == Pin::TX;
  Connect(c.bitMask, kQueue, c.fifo ? kTrigger : Bytes{0x01, 0x01, 0x00, 0x00}, c.baud);
  ASSERT_EQ((RecordOf(reader)->PortFlags & NoFifo) != 0, !c.fifo);
  const auto data = Stream(c.bytes, xonxoff);

  // The reader's handshake output as the writer's connector receives it
  // (RTS arrives as CTS, DTR as DSR), sampled every 100 us.
  const Pin seenAt = c.readerLine == Pin::RTS ? Pin::CTS : Pin::DSR;
  unsigned lineDrops = 0, lineRises = 0;
  bool last = boardA.connector(0).level(seenAt, now());
  pollEvery(100 * kMicro, [&] {
    const bool level = boardA.connector(0).level(seenAt, now());
    lineDrops += last && !level;
    lineRises += !last && level;
    last = level;
    return true;
  });
  // Every character the reader writes to its UART: only flow characters.
  std::vector<std::uint8_t> readerSent;
  tap(boardB).onAccess = [&](const RegisterTap::Access& a) {
    if (a.write && a.offset == REG_THR) readerSent.push_back(a.value);
  };

  Run(data, data.size(), c.readChunk, 120 * kSecond);

  ASSERT_EQ(received.size(), data.size()) << "written " << written;
  EXPECT_TRUE(received == data) << "bytes lost or reordered";
  EXPECT_EQ(readFailures, 0u);
  EXPECT_EQ(reader->dwCommError, 0u);
  EXPECT_EQ(writer->dwCommError, 0u);
  EXPECT_EQ(uart(boardB, 0).counters().overruns, 0u);
  if (xonxoff) {
    ASSERT_GE(readerSent.size(), 2u) << "the reader never held the writer off";
    for (std::size_t i = 0; i < readerSent.size(); i++)
      EXPECT_EQ(readerSent[i], i % 2 ? kXon : kXoff) << "flow character " << i;
    EXPECT_EQ(uart(boardA, 0).counters().bytesReceived, readerSent.size()) << "they crossed the wire";
    EXPECT_EQ(lineDrops, 0u);
  } else {
    EXPECT_GE(lineDrops, 2u) << "the reader never lowered its line";
    EXPECT_GE(lineRises, lineDrops);
    EXPECT_TRUE(readerSent.empty());
  }
}

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Flow, FlowControlEndToEnd,
    ::testing::Values(
        FlowCase{"RtsCts", fBinary | fRTSFlow | fOutXCTSFlow, Pin::RTS, kMegabyte, kBaud, 512, true},
        FlowCase{"DtrDsr", fBinary | fDTRFlow | fOutXDSRFlow, Pin::DTR, kMegabyte, kBaud, 512, true},
        FlowCase{"XonXoff", fBinary | fInX | fOutX, Pin::TX, kMegabyte, kBaud, 512, true},
        FlowCase{"RtsCtsNoFifo", fBinary | fRTSFlow | fOutXCTSFlow, Pin::RTS, kMegabyte / 8, 115200, 64, false},
        FlowCase{"XonXoffNoFifo", fBinary | fInX | fOutX, Pin::TX, kMegabyte / 8, 115200, 64, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NullModemPair, WithoutFlowControlTheRingOverflowsAndReadsFailUntilCleared) {
  Connect(fBinary);
  const auto data = Stream(3 * kQueue, false);
  // Nobody reads while three rings' worth arrives.
  auto out = buffer(kQueue);
  for (std::size_t off = 0; off < data.size(); off += kQueue) {
    ASSERT_TRUE(runUntil([&] { return TxFree(writer) == kQueue; }, now() + kSecond));
    std::memcpy(out.data(), data.data() + off, kQueue);
    DWORD accepted = 0;
    call(writer, &PORTFUNCTIONS::pPortWrite, out.data(), kQueue, &accepted);
    ASSERT_EQ(accepted, kQueue);
  }
  runMs(100);
  EXPECT_EQ(reader->QInCount, kQueue);
  EXPECT_EQ(reader->dwCommError, CE_RXOVER);

  auto in = buffer(kQueue);
  DWORD got = 0xDEAD;
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_FALSE(call(reader, &PORTFUNCTIONS::pPortRead, in.data(), kQueue, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader->dwLastError, CE_RXOVER);
  }
  DWORD errors = 0;
  call(reader, &PORTFUNCTIONS::pPortClearError, static_cast<_COMSTAT*>(nullptr), &errors);
  EXPECT_EQ(errors, CE_RXOVER);
  call(reader, &PORTFUNCTIONS::pPortClearError, static_cast<_COMSTAT*>(nullptr), &errors);
  EXPECT_EQ(errors, 0u) << "the first call took the errors";
  ASSERT_TRUE(call(reader, &PORTFUNCTIONS::pPortRead, in.data(), kQueue, &got));
  ASSERT_EQ(got, kQueue);
  EXPECT_TRUE(std::equal(in.data(), in.data() + got, data.begin())) << "the ring keeps the first bytes";
}

TEST_F(NullModemPair, WithoutFlowControlAHeldOffReceiverOverrunsItsFifo) {
  Connect(fBinary);
  const auto data = Stream(1024, false);
  auto out = buffer(data.size());
  std::memcpy(out.data(), data.data(), data.size());
  // The reader's interrupt line stays masked while the writer sends: its
  // 64-byte FIFO overflows.
  VPICD_Physically_Mask(RecordOf(reader)->IrqHandle);
  DWORD accepted = 0;
  call(writer, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(data.size()), &accepted);
  runMs(20);
  EXPECT_GT(uart(boardB, 0).counters().overruns, 0u);
  VPICD_Physically_Unmask(RecordOf(reader)->IrqHandle);
  runMs(20);
  EXPECT_EQ(reader->dwCommError & CE_OVERRUN, CE_OVERRUN);
  EXPECT_EQ(reader->QInCount, 64u) << "what the FIFO held";

  auto in = buffer(1024);
  DWORD got = 0xDEAD;
  EXPECT_FALSE(call(reader, &PORTFUNCTIONS::pPortRead, in.data(), 1024u, &got));
  EXPECT_EQ(reader->dwLastError & CE_OVERRUN, CE_OVERRUN);
  DWORD errors = 0;
  call(reader, &PORTFUNCTIONS::pPortClearError, static_cast<_COMSTAT*>(nullptr), &errors);
  EXPECT_EQ(errors & CE_OVERRUN, CE_OVERRUN);
  ASSERT_TRUE(call(reader, &PORTFUNCTIONS::pPortRead, in.data(), 1024u, &got));
  EXPECT_EQ(got, 64u);
  EXPECT_TRUE(std::equal(in.data(), in.data() + got, data.begin()));
}


// Without FIFO the receive holding register keeps one character. One that arrives
// between the pass's LSR read (data ready) and its RHR read overwrites the waiting
// one: the chip flags the overrun, and with the holding register then emptied the
// next LSR read shows the overrun without data ready. A client that reads in its
// CN_RECEIVE notification and then works for 9 to 10 us (at 921600 bit/s a
// character takes 10.85 us) moves the pass's reads onto the next character's
// arrival; every lost character must then be reported.
class SlowReaderWithoutFifo : public SerialTest, public ::testing::WithParamInterface<int> {
 protected:
  static void ReadThenWork(PortData* port, DWORD, DWORD code, DWORD) {
    if (code != CN_RECEIVE) return;
    DWORD got = 0;
    platform_->vcomm().call(port, &PORTFUNCTIONS::pPortRead, sink_, 64u, &got);
    for (int i = 0; i < work_; i++) Get_System_Time();  // 100 ns each
  }
  static inline sim::win9x::Platform* platform_ = nullptr;
  static inline BYTE* sink_ = nullptr;
  static inline int work_ = 0;
};

TEST_P(SlowReaderWithoutFifo, EveryOverrunIsReported) {
  Board& b = addBoard();
  addPort(b, 0, "COM5", Bytes{0x01, 0x01, 0x00, 0x00});
  sim::ScriptedPeer& far = peer(b, 0);
  PortData* port = openReady("COM5", 921600);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(RecordOf(port)->PortFlags & NoFifo, 0);
  auto sink = buffer(64);
  platform_ = &platform;
  sink_ = sink.data();
  work_ = GetParam();
  call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 1u, &ReadThenWork, 0u);
  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(0x20 + i % 90);
  far.send(data);
  runMs(5);
  ASSERT_GT(uart(b, 0).counters().overruns, 0u) << "the reader kept up: nothing to report";
  EXPECT_EQ(port->dwCommError & CE_OVERRUN, CE_OVERRUN) << uart(b, 0).counters().overruns << " characters lost";
}

// 9.0 to 9.4 us lose characters in that window; 9.5 and 10 us lose one that a
// line-status interrupt reports.
INSTANTIATE_TEST_SUITE_P(WorkInTenthsOfMicroseconds, SlowReaderWithoutFifo,
                         ::testing::Values(90, 91, 92, 93, 94, 95, 100));

}  // namespace
}  // namespace qx::serial::test
