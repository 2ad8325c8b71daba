// Traces of the wire decoded by an independent UART decoder (sigrok's), and the VCD
// format itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "sim/board/test_support.h"
#include "sim/board/vcd_trace.h"

namespace qx::sim::test {
namespace {

using namespace xr;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (rc != 0) out += "\n[exit status " + std::to_string(rc) + "]";
  return out;
}

// The process id keeps two test runs on one machine (two checkouts) apart.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "qx_board_" + std::to_string(::getpid()) + "_" + name;
}

bool haveSigrok() { return run("sigrok-cli --version").find("sigrok-cli") != std::string::npos; }

struct Decoded {
  std::vector<std::uint8_t> data;
  int parityErrors = 0;
  int frameErrors = 0;
  int breaks = 0;
  std::string raw;
};

// sigrok's UART decoder on one line of a VCD file. The importer samples at 1 GHz
// (1 ns timescale); downsampling to about twenty samples per bit keeps it quick.
// Compressing quiet stretches beyond a hundred bit times keeps long gaps cheap; it
// must stay above the longest break, which would otherwise shrink below a frame.
Decoded decode(const std::string& vcd, const std::string& line, Nanos bitNs, int baud, int dataBits,
               const char* parity, const char* stopBits) {
  const Nanos downsample = std::max<Nanos>(1, bitNs / 20);
  std::ostringstream cmd;
  cmd << "sigrok-cli -I vcd:downsample=" << downsample << ":compress=" << 2000 << " -i " << vcd
      << " -P uart:rx=" << line << ":baudrate=" << baud << ":data_bits=" << dataBits << ":parity=" << parity
      << ":stop_bits=" << stopBits << " -A uart=rx-data:rx-warnings:rx-parity-err:rx-break";
  Decoded d;
  d.raw = run(cmd.str());
  std::istringstream in(d.raw);
  for (std::string l; std::getline(in, l);) {
    const auto colon = l.find(": ");
    if (l.rfind("uart-1", 0) != 0 || colon == std::string::npos) continue;
    const std::string ann = l.substr(colon + 2);
    if (ann == "Parity error")
      ++d.parityErrors;
    else if (ann == "Frame error")
      ++d.frameErrors;
    else if (ann == "Break condition")
      ++d.breaks;
    else if (ann.size() <= 2)
      d.data.push_back(static_cast<std::uint8_t>(std::stoul(ann, nullptr, 16)));
  }
  return d;
}

class Sigrok : public BoardTest {
 protected:
  void SetUp() override {
    if (!haveSigrok()) FAIL() << "sigrok-cli is not installed (it is in tools/apt-packages.txt)";
  }
};

struct FormatCase {
  const char* name;
  std::uint16_t divisor;
  std::uint8_t lcr;
  bool prescaler;
  int baud;
  int dataBits;
  const char* parity;
  const char* stopBits;
};

class SigrokFormats : public Sigrok, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SigrokFormats, DecoderReadsTheBytesTheChannelSent) {
  const auto& c = GetParam();
  setLine(0, c.divisor, c.lcr, c.prescaler);
  fifoOn(0, 8, 8);
  const LineFormat fmt = board->channel(0).format();
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 64; ++i) sent.push_back(static_cast<std::uint8_t>((i * 37 + 11) & 0xFF));
  if (c.baud < 1000) sent.resize(12);
  const Nanos start = sched.now();
  const Nanos end = start + (sent.size() + 6) * fmt.charTime();
  VcdTrace trace(sched, start, end);
  trace.addBoard(*board);
  sched.advanceBy(2 * fmt.charTime());  // idle line first: the decoder needs the first falling edge
  for (std::uint8_t b : sent) wr(0, THR, b);
  sched.advanceTo(end);
  const std::string vcd = tempPath(std::string(c.name) + ".vcd");
  trace.writeFile(vcd);

  const Decoded d = decode(vcd, "b0_ch0_tx", fmt.halfBits(2), c.baud, c.dataBits, c.parity, c.stopBits);
  std::vector<std::uint8_t> expected;
  for (std::uint8_t b : sent) expected.push_back(static_cast<std::uint8_t>(b & ((1u << c.dataBits) - 1)));
  EXPECT_EQ(d.data, expected) << d.raw;
  EXPECT_EQ(d.parityErrors, 0);
  EXPECT_EQ(d.frameErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, SigrokFormats,
                         ::testing::Values(FormatCase{"9600_7E1", 96, 0x1A, false, 9600, 7, "even", "1.0"},
                                           FormatCase{"115200_8N1", 8, 0x03, false, 115200, 8, "none", "1.0"},
                                           FormatCase{"921600_8N2", 1, 0x07, false, 921600, 8, "none", "2.0"},
                                           FormatCase{"110_7E2_prescaled", 2094, 0x1E, true, 110, 7, "even", "2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sigrok, InjectedParityErrorsAreTheDecodersParityErrors) {
  NullModemCable cable(sched, board->connector(0), board->connector(1), 2024);
  cable.setBitErrorRate(0.01, /*stopBits=*/false);
  for (int ch : {0, 1}) {
    setLine(ch, 8, 0x1B);  // 115200 8E1
    fifoOn(ch, 8, 8);
  }
  const LineFormat fmt = board->channel(0).format();
  const Nanos start = sched.now();
  const Nanos end = start + 320 * fmt.charTime();
  VcdTrace trace(sched, start, end);
  trace.add("b0_ch1_rx", board->connector(1).pin(Pin::RX));
  sched.advanceBy(2 * fmt.charTime());
  std::vector<std::uint8_t> got;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 60; ++i) wr(0, THR, static_cast<std::uint8_t>('A' + i % 26));
    sched.advanceBy(62 * fmt.charTime());
    for (std::uint8_t lsr = rd(1, LSR); lsr & LSR_DR; lsr = rd(1, LSR)) got.push_back(rd(1, RHR));
  }
  sched.advanceTo(end);
  const std::string vcd = tempPath("parity.vcd");
  trace.writeFile(vcd);
  const auto& counters = board->channel(1).counters();
  ASSERT_GT(counters.parityErrors, 0u);
  ASSERT_EQ(got.size(), 300u);

  const Decoded d = decode(vcd, "b0_ch1_rx", fmt.halfBits(2), 115200, 8, "even", "1.0");
  EXPECT_EQ(d.parityErrors, static_cast<int>(counters.parityErrors)) << d.raw;
  EXPECT_EQ(d.data, got);
  EXPECT_EQ(d.frameErrors, 0);
}

TEST_F(Sigrok, BreakIsTheDecodersBreakCondition) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(2), peer);
  setLine(2, 12, 0x03);  // 76800 8N1
  fifoOn(2, 8, 8);
  const LineFormat fmt = board->channel(2).format();
  const Nanos start = sched.now();
  const Nanos end = start + 12 * fmt.charTime();
  VcdTrace trace(sched, start, end);
  trace.addBoard(*board);
  sched.advanceBy(2 * fmt.charTime());
  wr(2, THR, 'A');
  sched.advanceBy(fmt.charTime());
  wr(2, LCR, 0x03 | LCR_BREAK);
  sched.advanceBy(3 * fmt.charTime());
  wr(2, LCR, 0x03);
  sched.advanceBy(fmt.charTime());
  wr(2, THR, 'B');
  sched.advanceTo(end);
  const std::string vcd = tempPath("break.vcd");
  trace.writeFile(vcd);

  const Decoded d = decode(vcd, "b0_ch2_tx", fmt.halfBits(2), 76800, 8, "none", "1.0");
  EXPECT_EQ(d.breaks, 1) << d.raw;
  EXPECT_EQ(d.data, (std::vector<std::uint8_t>{'A', 0x00, 'B'})) << d.raw;
  // The peer's receiver agrees.
  ASSERT_EQ(peer.received().size(), 3u);
  EXPECT_TRUE(peer.received()[1].breakCondition);
}

// ---------------------------------------------------------------------------------
// The file itself

TEST_F(BoardTest, VcdHasOnlyOneBitWiresAndIdleHighLinesStartAtOne) {
  ScriptedPeer peer;
  EndpointCable cable(sched, board->connector(0), peer);
  setLine(0, 8, 0x03);
  wr(0, MCR, MCR_DTR);
  wr(0, IER, IER_THRI);
  const Nanos from = 5 * kMilli, to = 6 * kMilli;
  VcdTrace trace(sched, from, to);
  trace.addBoard(*board);
  sched.advanceTo(from + 100 * kMicro);
  wr(0, THR, 'q');
  peer.send("r");
  sched.advanceTo(8 * kMilli);
  std::ostringstream out;
  trace.write(out);
  const std::string vcd = out.str();

  EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
  std::istringstream in(vcd);
  std::map<std::string, std::string> ids;  // identifier → name
  std::map<std::string, char> initial;
  bool inDump = false, sawChange = false;
  Nanos lastTime = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("$var", 0) == 0) {
      std::istringstream v(l);
      std::string var, type, width, id, name;
      v >> var >> type >> width >> id >> name;
      EXPECT_EQ(type, "wire");
      EXPECT_EQ(width, "1") << name;
      ids[id] = name;
    } else if (l == "$dumpvars") {
      inDump = true;
    } else if (l == "$end") {
      inDump = false;
    } else if (l[0] == '#') {
      const Nanos t = std::stoull(l.substr(1));
      EXPECT_GE(t, lastTime);
      EXPECT_LE(t, to - from);
      lastTime = t;
    } else if (l[0] == '0' || l[0] == '1') {
      ASSERT_TRUE(ids.contains(l.substr(1))) << l;
      if (inDump) initial[ids[l.substr(1)]] = l[0];
      sawChange |= !inDump;
    } else if (l[0] != '$') {
      ADD_FAILURE() << "not a 1-bit value change: " << l;  // vectors ('b…') or reals
    }
  }
  EXPECT_TRUE(sawChange);
  ASSERT_EQ(initial.size(), ids.size());
  EXPECT_EQ(ids.size(), 4u * 8u + 1u);
  for (int n = 0; n < 4; ++n) {
    const std::string p = "b0_ch" + std::to_string(n) + "_";
    EXPECT_EQ(initial[p + "tx"], '1');
    EXPECT_EQ(initial[p + "rx"], '1');
  }
  EXPECT_EQ(initial["b0_ch0_dtr"], '1');
  EXPECT_EQ(initial["b0_ch0_cts"], '1');  // the peer is ready
  EXPECT_EQ(initial["b0_ch1_dtr"], '0');
  EXPECT_EQ(initial["b0_irq"], '1');      // THR empty was pending before the window
}

// A run that ends before the window opens writes an empty window: every time in
// the file lies within it, none wraps round below its start.
TEST_F(BoardTest, TraceWrittenBeforeItsWindowIsEmpty) {
  const Nanos from = 10 * kMilli, to = 20 * kMilli;
  VcdTrace trace(sched, from, to);
  trace.addBoard(*board);
  setLine(0, 8, 0x03);
  wr(0, THR, 'x');
  sched.advanceTo(kMilli);
  std::ostringstream out;
  trace.write(out);
  const std::string vcd = out.str();
  EXPECT_NE(vcd.find("$comment window 10000000 ns to 10000000 ns"), std::string::npos) << vcd.substr(0, 120);
  std::istringstream in(vcd);
  int stamps = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] != '#') continue;
    ++stamps;
    EXPECT_EQ(l, "#0");
  }
  EXPECT_EQ(stamps, 1);
}

TEST(VcdTraceMisuse, EmptyWindowAndUnwritableFileAreRefused) {
  Scheduler sched;
  EXPECT_THROW(VcdTrace(sched, 5, 5), std::invalid_argument);
  EXPECT_THROW(VcdTrace(sched, 6, 5), std::invalid_argument);
  VcdTrace trace(sched, 0, 10);
  EXPECT_THROW(trace.writeFile(tempPath("no-such-dir/t.vcd")), std::runtime_error);
}

TEST_F(Sigrok, OnlyTheWindowIsRecorded) {
  setLine(0, 8, 0x03);
  const LineFormat fmt = board->channel(0).format();
  const Nanos from = 10 * fmt.charTime(), to = 20 * fmt.charTime();
  VcdTrace trace(sched, from, to);
  trace.addBoard(*board);
  wr(0, THR, 'x');  // before the window
  sched.advanceTo(from + fmt.charTime());
  wr(0, THR, 'y');  // inside
  sched.advanceTo(to + fmt.charTime());
  wr(0, THR, 'z');  // after
  sched.advanceBy(2 * fmt.charTime());
  const std::string vcd = tempPath("window.vcd");
  trace.writeFile(vcd);
  const Decoded d = decode(vcd, "b0_ch0_tx", fmt.halfBits(2), 115200, 8, "none", "1.0");
  EXPECT_EQ(d.data, std::vector<std::uint8_t>{'y'}) << d.raw;
}

}  // namespace
}  // namespace qx::sim::test
