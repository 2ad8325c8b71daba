// Scenario files are refused before anything runs when they say something that
// cannot be: the message names the file, the line and what was expected.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "runner.h"
#include "scenario.h"

using qxsim::ParseScenario;
using qxsim::ScenarioError;

namespace {

std::string ErrorOf(const std::string& text) {
  try {
    ParseScenario(text, "t.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

// Runs a scenario with the package's INF files, printing nothing.
qxsim::Report RunQuietly(const qxsim::Scenario& s) {
  qxsim::RunOptions o;
  o.infDir = QX_SOURCE_DIR "/inf";
  o.progress = o.bootLog = false;
  return qxsim::RunScenario(s, o);
}

#define CABLE "[[cable]]\nends = [\"COM3\", \"COM4\"]\n"

struct BadCase {
  const char* name;
  const char* text;
  const char* expected;  // a part of the message, with the line
};

const BadCase kBadCases[] = {
    {"unknown top-level key", "name = \"x\"\ncolour = 3\n", "t.toml:2: unknown key 'colour'"},
    {"unknown key in a port", "[ports.COM3]\nbaud = 9600\nspeed = 1\n", "t.toml:3: unknown key 'ports.COM3.speed'"},
    {"wrong type", "[ports.COM3]\nbaud = \"fast\"\n", "t.toml:2: 'ports.COM3.baud' must be an integer"},
    {"baud 0", "[ports.COM3]\nbaud = 0\n", "t.toml:2: 'ports.COM3.baud' = 0 is outside 1..921600"},
    {"bad format", "[ports.COM3]\nformat = \"9X1\"\n", "t.toml:2: 'format' = \"9X1\""},
    {"1.5 stop bits with 8 data bits", "[ports.COM3]\nformat = \"8N1.5\"\n", "1.5 stop bits exist only with 5 data bits"},
    {"unknown flow", "[ports.COM3]\nflow = \"magic\"\n", "t.toml:2: 'flow' = \"magic\""},
    {"not a COM name", "[[cable]]\nends = [\"COM3\", \"LPT1\"]\n", "t.toml:2: 'cable.ends' = \"LPT1\" is not a COM port name"},
    {"COM0", "[[stream]]\nfrom = \"COM0\"\nto = \"COM4\"\n", "'stream.from' = \"COM0\" is not a COM port name"},
    {"COM name taken twice", "[machine]\nlegacy_ports = [\"COM1\", \"COM1\"]\n", "t.toml:2: COM name COM1 is taken twice"},
    {"connector in two cables", "[[cable]]\nends = [\"COM3\", \"COM4\"]\n[[cable]]\nends = [\"COM4\", \"COM5\"]\n",
     "t.toml:4: COM4 is already in the cable of line 1"},
    {"loopback with two ends", "[[cable]]\nkind = \"loopback\"\nends = [\"COM3\", \"COM4\"]\n", "a loopback cable has 1 end(s)"},
    {"unknown board model", "[[machine.board]]\nmodel = \"16550\"\n", "t.toml:2: 'model' = \"16550\""},
    {"irq out of range", "[[machine.board]]\nirq = 16\n", "'machine.board.irq' = 16 is outside 3..15"},
    {"slot used twice", "[[machine.board]]\nslot = 3\n[[machine.board]]\nslot = 3\n", "PCI slot 3 is used twice"},
    {"unknown action", "[[event]]\nport = \"COM3\"\naction = \"explode\"\n", "t.toml:3: 'action' = \"explode\""},
    {"baud event without a rate", "[[event]]\nport = \"COM3\"\naction = \"baud\"\n", "a 'baud' event needs a nonzero 'value'"},
    {"unknown error kind", "[check]\nerrors = { COM4 = [\"gremlins\"] }\n", "t.toml:2: 'check.errors.COM4' holds overrun"},
    {"TOML syntax", "name = \n", "t.toml:1:"},
    // The soak table; a cable on lines 1-2 gives it a pair.
    {"soak without pairs", "[soak]\nbytes = 10\n", "t.toml:1: a soak needs null-modem pairs"},
    {"unknown soak key", CABLE "[soak]\nbytez = 1\n", "t.toml:4: unknown key 'soak.bytez'"},
    {"soak pair not cabled", CABLE "[soak]\npairs = [[\"COM3\", \"COM5\"]]\n",
     "t.toml:4: COM3 and COM5 are not the ends of one null-modem cable"},
    {"soak pair of one", CABLE "[soak]\npairs = [[\"COM3\"]]\n", "t.toml:4: each 'soak.pairs' item must be two COM port names"},
    {"soak port in two pairs", CABLE "[soak]\npairs = [[\"COM3\", \"COM4\"], [\"COM4\", \"COM3\"]]\n",
     "t.toml:4: COM4 is in two soak pairs"},
    {"soak baud 0", CABLE "[soak]\nbauds = [9600, 0]\n", "t.toml:4: 'soak.bauds' holds baud rates 50..921600"},
    {"soak bad format", CABLE "[soak]\nformats = [\"8N1\",\n  \"9Z1\"]\n", "t.toml:5: 'soak.formats' holds line formats"},
    {"soak flow without a hold", CABLE "[soak]\nflows = [\"dtr-dsr\"]\n", "t.toml:4: 'soak.flows' holds none, rts-cts or xon-xoff"},
    {"soak no queues", CABLE "[soak]\nqueues = []\n", "t.toml:4: 'soak.queues' must not be empty"},
    {"soak range reversed", CABLE "[soak]\nsegment_ms = [10, 5]\n", "t.toml:4: 'soak.segment_ms' = [10, 5] must satisfy"},
    {"soak range of one", CABLE "[soak]\nmessage_bytes = [1]\n", "t.toml:4: 'soak.message_bytes' must be two numbers"},
    {"soak share above 1", CABLE "[soak]\nslow_readers = 1.5\n", "t.toml:4: 'soak.slow_readers' = 1.5 is outside 0..1"},
    {"soak chance above 1", CABLE "[soak]\n[soak.actions]\npurge_tx = 2\n", "t.toml:5: 'soak.actions.purge_tx' = 2 is outside 0..1"},
    {"unknown soak action", CABLE "[soak]\n[soak.actions]\nexplode = 0.5\n", "t.toml:5: unknown key 'soak.actions.explode'"},
    {"soak and streams", CABLE "[[stream]]\nfrom = \"COM3\"\nto = \"COM4\"\n[soak]\n",
     "t.toml:3: a scenario with [soak] moves its own traffic"},
    {"five legacy ports", "[machine]\nlegacy_ports = [\"COM1\", \"COM2\", \"COM3\", \"COM4\",\n  \"COM5\"]\n",
     "t.toml:3: 'machine.legacy_ports' holds at most 4 ports"},
    {"unplugged before the start", CABLE "unplug_at_ms = -5\n", "t.toml:3: 'cable.unplug_at_ms' = -5 is outside 0.."},
    {"replugged without an unplug", CABLE "replug_at_ms = 5\n", "t.toml:3: 'cable.replug_at_ms' needs an earlier 'unplug_at_ms'"},
    {"replugged before the unplug", CABLE "unplug_at_ms = 50\nreplug_at_ms = 5\n",
     "t.toml:4: 'cable.replug_at_ms' needs an earlier 'unplug_at_ms'"},
    // Streams travel over cables; events and expected errors need open ports.
    {"stream to a port without a cable", CABLE "[[stream]]\nfrom = \"COM3\"\nto = \"COM5\"\n",
     "t.toml:3: no cable carries the stream COM3 -> COM5"},
    {"stream with no cable at all", "[[stream]]\nfrom = \"COM5\"\nto = \"COM6\"\n",
     "t.toml:1: no cable carries the stream COM5 -> COM6"},
    {"stream into its own port without a plug", CABLE "[[stream]]\nfrom = \"COM3\"\nto = \"COM3\"\n",
     "t.toml:3: no cable carries the stream COM3 -> COM3"},
    {"stream along a loopback plug to another port",
     "[[cable]]\nkind = \"loopback\"\nends = [\"COM3\"]\n[[stream]]\nfrom = \"COM3\"\nto = \"COM4\"\n",
     "t.toml:4: no cable carries the stream COM3 -> COM4"},
    {"two streams one way", CABLE "[[stream]]\nfrom = \"COM3\"\nto = \"COM4\"\n[[stream]]\nfrom = \"COM3\"\nto = \"COM4\"\n",
     "t.toml:6: a second stream COM3 -> COM4 (the first is at line 3)"},
    // NaN compares false with every bound; it must not slip past them.
    {"time limit NaN", "time_limit_s = nan\n", "t.toml:1: 'time_limit_s' = nan is outside"},
    {"event time NaN", CABLE "[ports.COM3]\n[[event]]\nat_ms = nan\nport = \"COM3\"\naction = \"setrts\"\n",
     "t.toml:5: 'event.at_ms' = nan is outside"},
    {"soak range with NaN", CABLE "[soak]\nmessage_bytes = [nan, nan]\n", "t.toml:4: 'soak.message_bytes' = [nan, nan] must satisfy"},
    {"event on a port the scenario does not open", CABLE "[[event]]\nport = \"COM9\"\naction = \"setrts\"\n",
     "t.toml:3: an event names COM9, which this scenario does not open"},
    {"expected errors on a port the scenario does not open", CABLE "[ports.COM3]\n[check]\nerrors = { COM9 = [\"break\"] }\n",
     "t.toml:5: 'check.errors' names COM9, which this scenario does not open"},
};

class BadScenario : public testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedWithFileLineAndWhatWasExpected) {
  const std::string message = ErrorOf(GetParam().text);
  EXPECT_NE(message.find(GetParam().expected), std::string::npos) << "message: " << message;
}

INSTANTIATE_TEST_SUITE_P(Scenario, BadScenario, testing::ValuesIn(kBadCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Keys tens of thousands of levels deep overflowed the TOML reader's stack;
// they are refused by depth, while dots in strings and quoted keys are text.
TEST(Scenario, KeysNestedTooDeepAreRefusedAndDotsInTextAreNot) {
  auto dotted = [](int levels) {
    std::string key = "a";
    for (int i = 1; i < levels; ++i) key += ".a";
    return key;
  };
  struct DepthCase {
    std::string text;
    const char* expected;  // empty: accepted
  };
  const DepthCase cases[] = {
      {"[" + dotted(50000) + "]\n", "t.toml:1: a key 50000 levels deep"},
      {"name = \"x\"\n" + dotted(50000) + " = 1\n", "t.toml:2: a key 50000 levels deep"},
      {"[" + dotted(65) + "]\n", "t.toml:1: a key 65 levels deep; a scenario's keys are at most 64 deep"},
      {"name = \"" + dotted(200) + "\"\n", ""},
      {"name = \"\"\"\n" + dotted(200) + "\n\"\"\"\n", ""},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string message = ErrorOf(c.text);
    if (*c.expected)
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    else
      EXPECT_EQ(message, "");
  }
}

TEST(Scenario, ReadsWhatItSaysAndDefaultsTheRest) {
  const auto s = ParseScenario(R"(
name = "x"
seed = 5
[machine]
legacy_ports = ["COM1"]
interrupt_latency_us = 25.5
[[machine.board]]
model = "XR17C152"
subsystem = "60037C3A"
irq = 5
[ports.COM3]
baud = 57600
format = "7E2"
flow = "xon-xoff"
[[cable]]
ends = ["COM3", "COM4"]
bit_error_rate = 0.001
[[cable.break]]
at_ms = 10
[[stream]]
from = "COM3"
to = "COM4"
bytes = 10
[check]
errors = { COM4 = ["break"] }
)", "t.toml");
  EXPECT_EQ(s.seed, 5u);
  ASSERT_EQ(s.boards.size(), 1u);
  EXPECT_EQ(s.boards[0].model, "XR17C152");
  EXPECT_EQ(s.boards[0].subsystem, 0x60037C3Au);
  EXPECT_EQ(s.boards[0].irq, 5);
  const auto& p = s.ports.at("COM3");
  EXPECT_EQ(p.baud, 57600u);
  EXPECT_EQ(p.dataBits, 7);
  EXPECT_EQ(p.parity, 'E');
  EXPECT_EQ(p.stopHalfBits, 4);
  EXPECT_EQ(p.flowText(), "xon-xoff");
  EXPECT_EQ(p.formatText(), "7E2");
  // A port only named by a stream gets the default settings.
  EXPECT_EQ(s.ports.at("COM4").baud, 9600u);
  ASSERT_EQ(s.cables.size(), 1u);
  EXPECT_DOUBLE_EQ(s.cables[0].bitErrorRate, 0.001);
  ASSERT_EQ(s.cables[0].breaks.size(), 1u);
  EXPECT_EQ(s.check.errors.at("COM4"), std::vector<std::string>{"break"});
  // The machine it describes runs its platform with that interrupt latency.
  EXPECT_EQ(qxsim::DescribeMachine(s, {}).platform.interruptLatency, 25'500u);
}

TEST(Scenario, AStreamOpensItsPortsAndALoopbackPlugCarriesOneBack) {
  const auto s = ParseScenario(R"([[cable]]
kind = "loopback"
ends = ["COM5"]
[[stream]]
from = "COM5"
to = "COM5"
[[event]]
port = "COM5"
action = "setbreak"
)", "t.toml");
  ASSERT_EQ(s.streams.size(), 1u);
  // The port a stream opens is found at the stream's line, for the messages about it.
  ASSERT_TRUE(s.ports.contains("COM5"));
  EXPECT_EQ(s.ports.at("COM5").line, 4);
}

// What a scenario times after its traffic has ended never happens; the run
// says so instead of passing checks that did not see it.
TEST(Scenario, TimedActionsAfterTheTrafficFailTheRun) {
  const auto s = ParseScenario(R"([[machine.board]]
irq = 11
[ports.COM3]
baud = 115200
[ports.COM4]
baud = 115200
[[cable]]
ends = ["COM3", "COM4"]
unplug_at_ms = 100000
[[cable.break]]
at_ms = 1
end = 0
[[stream]]
from = "COM3"
to = "COM4"
bytes = 100
[[event]]
at_ms = 2
port = "COM3"
action = "setrts"
[[event]]
at_ms = 99999
port = "COM3"
action = "setbreak"
)", "t.toml");
  const auto r = RunQuietly(s);
  EXPECT_FALSE(r.passed);
  std::string all;
  for (const auto& f : r.failures) all += f + "\n";
  EXPECT_NE(all.find("t.toml:21: the setbreak event on COM3 at 99999 ms did not happen"), std::string::npos) << all;
  EXPECT_NE(all.find("t.toml:7: the unplug at 100000 ms did not happen"), std::string::npos) << all;
  // The early ones did happen, and the bytes arrived.
  EXPECT_EQ(all.find("setrts"), std::string::npos) << all;
  EXPECT_EQ(all.find("the break"), std::string::npos) << all;
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_EQ(r.streams[0].verified, 100u);
  EXPECT_EQ(r.failures.size(), 2u) << all;
}

// A time limit that stops a slow stream loses nothing: the report counts what
// was still on the line or in the queues apart from what was never written.
TEST(Scenario, ATimeLimitCutsAStreamWithoutLosingBytes) {
  const auto s = ParseScenario(R"(time_limit_s = 1
[[machine.board]]
irq = 11
[ports.COM3]
baud = 9600
[ports.COM4]
baud = 9600
[[cable]]
ends = ["COM3", "COM4"]
[[stream]]
from = "COM3"
to = "COM4"
bytes = 100000
)", "t.toml");
  const auto r = RunQuietly(s);
  ASSERT_EQ(r.streams.size(), 1u);
  const auto& st = r.streams[0];
  EXPECT_EQ(st.lost, 0u);
  EXPECT_EQ(st.mismatches, 0u);
  EXPECT_GT(st.verified, 500u) << "about 960 characters a second";
  EXPECT_GT(st.inFlight, 0u) << "the transmit queue was not empty";
  EXPECT_EQ(st.verified + st.inFlight, st.written);
  EXPECT_EQ(st.written + st.unsent, st.bytes);
  EXPECT_GT(st.unsent, st.bytes / 2) << "one second at 9600 and a full transmit queue";
  const std::string text = qxsim::FormatReport(r);
  EXPECT_NE(text.find(fmt::format("; {} still on the way at the time limit; {} never written", st.inFlight, st.unsent)),
            std::string::npos)
      << text;
}

// A byte that arrives on top of the stream (a break's NUL, a byte repeated)
// fails the run even when every byte of the stream was verified: while the
// stream reads, and after it has read all it expected.
struct StrayCase {
  const char* name;
  const char* scenario;
  const char* failure;
};

TEST(Scenario, AByteOnTopOfAVerifiedStreamFailsTheRun) {
  const StrayCase cases[] = {
      {"break while the sender is held", R"(time_limit_s = 5
[[machine.board]]
[ports.COM3]
flow = "xon-xoff"
[ports.COM4]
flow = "xon-xoff"
[[cable]]
ends = ["COM3", "COM4"]
[[cable.break]]
end = 1
at_ms = 300
length_ms = 5
[[stream]]
from = "COM3"
to = "COM4"
bytes = 2000
[[event]]
at_ms = 100
port = "COM3"
action = "setxoff"
[[event]]
at_ms = 600
port = "COM3"
action = "setxon"
)",
       "COM3->COM4: 2000 of 2000 bytes verified (1 wrong)"},
      {"break after the stream read everything", R"([[machine.board]]
[ports.COM3]
baud = 115200
[ports.COM4]
baud = 115200
[[cable]]
ends = ["COM3", "COM4"]
[[cable.break]]
end = 1
at_ms = 50
length_ms = 1
[[stream]]
from = "COM3"
to = "COM4"
bytes = 100
[[stream]]
from = "COM4"
to = "COM3"
bytes = 1500
)",
       "COM3->COM4: 100 of 100 bytes verified (1 wrong)"},
  };
  for (const StrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunQuietly(ParseScenario(c.scenario, "t.toml"));
    std::string all;
    for (const auto& f : r.failures) all += f + "\n";
    EXPECT_FALSE(r.passed);
    EXPECT_NE(all.find(c.failure), std::string::npos) << all;
  }
}

// A line that carries a stream back to back is nearly full and never more
// than full, whatever its rate did meanwhile and however many stop bits the
// chip sends for the format.
struct LineUseCase {
  const char* name;
  const char* ports;
  const char* events;
  const char* settings;  // the receiving port's settings column
};

TEST(Scenario, LineUseCountsTheRatesAndStopBitsTheLineRanAt) {
  const LineUseCase cases[] = {
      {"rate raised at the start", "", R"([[event]]
at_ms = 0
port = "COM3"
action = "baud"
value = 115200
[[event]]
at_ms = 0
port = "COM4"
action = "baud"
value = 115200
)",
       "115200 8N1 none (9600 at the start)"},
      {"5 bits with two stop bits, sent as one and a half", R"([ports.COM3]
format = "5N2"
[ports.COM4]
format = "5N2"
)",
       "", "9600 5N2 none"},
  };
  for (const LineUseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunQuietly(ParseScenario(fmt::format(R"([[machine.board]]
{}[[cable]]
ends = ["COM3", "COM4"]
[[stream]]
from = "COM3"
to = "COM4"
bytes = 4000
{})",
                                                        c.ports, c.events),
                                            "t.toml"));
    ASSERT_TRUE(r.passed);
    const auto com4 = std::find_if(r.ports.begin(), r.ports.end(), [](const auto& p) { return p.name == "COM4"; });
    ASSERT_NE(com4, r.ports.end());
    EXPECT_EQ(com4->settings, c.settings);
    EXPECT_GT(com4->utilisation, 0.8);
    EXPECT_LE(com4->utilisation, 1.0);
  }
}

// A scenario without traffic boots the machine and passes, but does not claim
// to have verified bytes; its JSON has the lists a reader looks for.
TEST(Scenario, AScenarioWithoutTrafficSaysSo) {
  const auto r = RunQuietly(ParseScenario("", "empty.toml"));
  EXPECT_TRUE(r.passed);
  const std::string text = qxsim::FormatReport(r);
  EXPECT_NE(text.find("PASS: the machine ran; the scenario carries no data to verify"), std::string::npos) << text;
  EXPECT_EQ(text.find("every byte verified"), std::string::npos) << text;
  const auto json = nlohmann::json::parse(qxsim::ReportJson(r));
  for (const char* list : {"ports", "streams"}) {
    ASSERT_TRUE(json.contains(list)) << list;
    EXPECT_TRUE(json[list].is_array() && json[list].empty()) << list;
  }
}

TEST(Scenario, TheReportListsPortsInNumberOrder) {
  const auto s = ParseScenario(R"([[machine.board]]
[[machine.board]]
[ports.COM10]
[ports.COM3]
[ports.COM9]
)", "t.toml");
  const auto r = RunQuietly(s);
  std::vector<std::string> names;
  for (const auto& p : r.ports) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"COM3", "COM9", "COM10"}));
}

TEST(Scenario, ReadsASoakAndTakesItsPairsFromTheCables) {
  const auto s = ParseScenario(R"(
[[cable]]
ends = ["COM3", "COM4"]
[[cable]]
ends = ["COM5", "COM7"]
[[cable]]
kind = "loopback"
ends = ["COM9"]
[soak]
bytes = 1000
bauds = [115200]
formats = ["7E1", "5N1.5"]
flows = ["xon-xoff"]
segment_ms = [10, 20]
[soak.actions]
break = 1
)", "t.toml");
  ASSERT_TRUE(s.soak);
  const auto& k = *s.soak;
  EXPECT_EQ(k.bytes, 1000u);
  // Null-modem cables only: a loopback plug has no far end to talk to.
  ASSERT_EQ(k.pairs.size(), 2u);
  EXPECT_EQ(k.pairs[1], (std::pair<std::string, std::string>{"COM5", "COM7"}));
  EXPECT_EQ(k.bauds, std::vector<std::uint32_t>{115200});
  EXPECT_EQ(k.formats, (std::vector<std::string>{"7E1", "5N1.5"}));
  ASSERT_EQ(k.flows.size(), 1u);
  EXPECT_EQ(k.flows[0], qxsim::Flow::XonXoff);
  EXPECT_DOUBLE_EQ(k.segmentMsMin, 10);
  EXPECT_DOUBLE_EQ(k.segmentMsMax, 20);
  EXPECT_DOUBLE_EQ(k.brk, 1);
  EXPECT_DOUBLE_EQ(k.purgeTx, 0.2);  // the default
  // Its ports are opened like any the scenario names.
  for (const char* com : {"COM3", "COM4", "COM5", "COM7"}) EXPECT_TRUE(s.ports.contains(com)) << com;
}

}  // namespace
