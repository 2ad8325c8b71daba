// The soak on a small machine: with flow control it delivers every byte that
// no requested purge threw away and every break is reported; with faults it
// must say so and fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runner.h"
#include "scenario.h"

namespace {

qxsim::Report RunSoakScenario(const std::string& soakLines, const std::string& cableLines = "") {
  const std::string text = R"(
name = "soak-test"
seed = 3
time_limit_s = 3600
[machine]
[[machine.board]]
model = "XR17C154"
irq = 11
[[cable]]
ends = ["COM3", "COM4"]
)" + cableLines + R"(
[[cable]]
ends = ["COM5", "COM6"]
[soak]
bytes = 131072
bauds = [115200, 921600]
formats = ["8N1", "7E1"]
queues = [1024, 4096]
segment_ms = [50, 200]
)" + soakLines;
  qxsim::RunOptions o;
  o.infDir = QX_SOURCE_DIR "/inf";
  o.progress = false;
  o.bootLog = false;
  return qxsim::RunScenario(qxsim::ParseScenario(text, "soak-test.toml"), o);
}

std::string Failures(const qxsim::Report& r) {
  std::string out;
  for (const auto& f : r.failures) out += f + "\n";
  return out;
}

TEST(Soak, WithFlowControlLosesNothingAndEveryBreakIsReported) {
  const auto r = RunSoakScenario(R"(
flows = ["rts-cts", "xon-xoff"]
slow_readers = 0.7
[soak.actions]
purge_tx = 0.5
purge_rx = 0.5
xoff = 0.5
rts = 0.5
dtr = 0.5
break = 0.5
)");
  ASSERT_TRUE(r.soak);
  const auto& t = r.soak->total;
  EXPECT_TRUE(r.passed) << Failures(r);
  EXPECT_EQ(t.written, 131072u);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.corrupted, 0u);
  EXPECT_EQ(t.delivered + t.discarded, t.written);
  // The workload did what it was asked to, and purges threw data away.
  EXPECT_GT(t.purgesTx + t.purgesRx, 0u);
  EXPECT_GT(t.discarded, 0u);
  EXPECT_GT(t.xoffHolds + t.rtsHolds, 0u);
  EXPECT_GT(t.breaks, 0u);
  EXPECT_EQ(t.breaksReported, t.breaks);
  EXPECT_EQ(t.breakErrors[4], t.breaks);  // CE_BREAK's bit
}

// Four pairs at 921600 bit/s on two boards sharing one interrupt, with 1 KiB
// queues. One interrupt service runs until no channel on the line has work,
// which with every port moving data takes milliseconds; an escape call waits
// for the service that is due, and in that time a receiver's queue fills from
// the release point (a quarter full) past its XOFF or RTS point. Each
// direction's sender (XON/XOFF) or receiver (RTS/CTS) is held once per
// segment and released by SETXON or SETRTS; a release that takes effect after
// the receiver's own flow control has engaged again overrides it and overruns
// the receiver's queue. The race is timing-dependent: with these seeds a
// harness that checks the release point before the call and escapes after it
// loses data (CE_RXOVER); checked and escaped together, nothing is lost.
qxsim::Report RunHoldReleaseUnderLoad(const std::string& flow, std::uint64_t seed) {
  const bool xon = flow == "xon-xoff";
  const std::string text = R"(
name = "hold-release-under-load"
seed = )" + std::to_string(seed) + R"(
time_limit_s = 3600
[machine]
[[machine.board]]
model = "XR17C154"
irq = 11
[[machine.board]]
model = "XR17C154"
irq = 11
slot = 11
[[cable]]
ends = ["COM3", "COM4"]
[[cable]]
ends = ["COM5", "COM7"]
[[cable]]
ends = ["COM6", "COM8"]
[[cable]]
ends = ["COM9", "COM10"]
[soak]
bytes = 16777216
bauds = [921600]
formats = ["7N2", "8N1"]
flows = [")" + flow + R"("]
queues = [1024]
segment_ms = [1000, 3000]
slow_readers = 0.7
[soak.actions]
purge_tx = 0
purge_rx = 0
xoff = )" + (xon ? "1" : "0") + R"(
rts = )" + (xon ? "0" : "1") + R"(
dtr = 0
break = 0
)";
  qxsim::RunOptions o;
  o.infDir = QX_SOURCE_DIR "/inf";
  o.progress = false;
  o.bootLog = false;
  return qxsim::RunScenario(qxsim::ParseScenario(text, "hold-release-under-load.toml"), o);
}

// A hold released while the receiver's own flow control is engaged would
// override it: each kind, under the load that made that happen. Whether a
// check made before the escape call is overtaken depends on the timing of
// every port, so several seeds are run: with each of these the check-then-
// escape harness lost data when this was written (CE_RXOVER), and a small
// change of the machine's timing still leaves some of them meeting the race.
TEST(Soak, AHoldReleasedUnderInterruptLoadOverridesNoFlowControl) {
  struct Case {
    const char* flow;
    std::uint64_t seed;
    std::uint64_t qxsim::SoakTotals::*holds;
  };
  const Case cases[] = {{"xon-xoff", 7, &qxsim::SoakTotals::xoffHolds},  {"xon-xoff", 9, &qxsim::SoakTotals::xoffHolds},
                        {"xon-xoff", 12, &qxsim::SoakTotals::xoffHolds}, {"xon-xoff", 15, &qxsim::SoakTotals::xoffHolds},
                        {"rts-cts", 8, &qxsim::SoakTotals::rtsHolds}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flow) + " seed " + std::to_string(c.seed));
    const auto r = RunHoldReleaseUnderLoad(c.flow, c.seed);
    ASSERT_TRUE(r.soak);
    const auto& t = r.soak->total;
    EXPECT_GT(t.*c.holds, 50u);
    EXPECT_EQ(t.lost, 0u) << Failures(r);
    EXPECT_EQ(t.trafficErrors[0], 0u) << "CE_RXOVER";
    EXPECT_TRUE(r.passed) << Failures(r);
  }
}

struct FaultCase {
  const char* name;
  const char* cable;  // added to the COM3-COM4 cable
  const char* soak;
  bool lost, corrupted;  // which the report must show
};

const FaultCase kFaults[] = {
    {"bit errors without flow control", "bit_error_rate = 0.0005\n", "flows = [\"none\"]\nslow_readers = 0\n", false, true},
    {"slow readers without flow control", "", "flows = [\"none\"]\nslow_readers = 1\nreader_share = [0.2, 0.3]\n", true, false},
};

class SoakFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SoakFault, IsReportedAndFailsTheRun) {
  const auto& c = GetParam();
  const auto r = RunSoakScenario(std::string(c.soak) + "[soak.actions]\nbreak = 0\n", c.cable);
  ASSERT_TRUE(r.soak);
  EXPECT_FALSE(r.passed);
  if (c.lost) {
    EXPECT_GT(r.soak->total.lost, 0u);
  }
  if (c.corrupted) {
    EXPECT_GT(r.soak->total.corrupted, 0u);
  }
  const auto& e = r.soak->total.trafficErrors;
  EXPECT_GT(e[0] + e[1] + e[2] + e[3], 0u) << "rxover, overrun, parity or frame";
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakFault, testing::ValuesIn(kFaults), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
