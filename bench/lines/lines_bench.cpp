// Line utilisation in the steady state: runs a scenario's verified streams (the
// qxsim scenario format) and measures, over a window of virtual time that leaves
// out the start of the traffic and the drain at its end, how many payload bytes
// per second each stream delivered into the receiving port's queue, as a share
// of what the line can carry with the port's character format.
//
//   qx_bench_lines SCENARIO.toml --from-ms A --to-ms B [--inf DIR] [--latency-us L] [--trigger TX:RX]
//                  [--read-cost-ns N]
//
// --read-cost-ns changes what one register read costs the processor (the
// platform's default is a PCI read of 900 ns), to show how far the processor
// limits a workload.
// --trigger sets the TriggerLevel registry value of every port (transmit FIFO
// fill level and receive trigger level, as a user would edit the port's driver
// key) before the machine that runs the traffic boots: the machine boots once to
// install its ports, the value is changed, and a second machine boots from that
// registry.
//
// The window runs from A to B milliseconds after the traffic starts. Payload at a
// moment = bytes the reader has taken + bytes waiting in the receive queue +
// bytes in the receiving UART's FIFO, so it counts what arrived, whenever the
// driver and the reader come by. Each end of
// the window is taken in the run loop's ordinary context (no port function in
// progress), at the first machine step at or after A and B; the actual times
// are used. Every writer must still have bytes to write at B, else the window
// would include the drain and the figure is refused.
//
// Output: one line per stream, then Markdown rows (prefixed "| ") that run.sh
// collects into its table.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "scenario.h"
#include "sim/comm/comm_port.h"
#include "sim/comm/dcb_flags.h"
#include "sim/comm/transfer.h"

using namespace qx::sim;
using qxsim::Flow;
using qxsim::PortSpec;

namespace {

constexpr BYTE kXon = 0x11, kXoff = 0x13;
constexpr std::uint8_t kMsrCts = 0x10;

DCB DcbFor(const PortSpec& p) {
  using namespace comm::win32;
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = p.baud;
  d.Flags = fBinary | DTR_CONTROL_ENABLE << fDtrControlShift | RTS_CONTROL_ENABLE << fRtsControlShift;
  if (p.parity != 'N') d.Flags |= fParity;
  if (p.flow == Flow::RtsCts)
    d.Flags = (d.Flags & ~fRtsControlMask) | RTS_CONTROL_HANDSHAKE << fRtsControlShift | fOutxCtsFlow;
  else if (p.flow == Flow::XonXoff)
    d.Flags |= fOutX | fInX;
  else if (p.flow != Flow::None)
    throw qxsim::ScenarioError(fmt::format("{}: the line benchmark runs none, rts-cts or xon-xoff", p.flowText()));
  // Input flow engages with a quarter of the queue left and releases at a quarter full.
  d.XonLim = static_cast<WORD>(std::min<DWORD>(p.rxQueue / 4, 0xFFFF));
  d.XoffLim = static_cast<WORD>(std::min<DWORD>(p.rxQueue / 4, 0xFFFF));
  d.ByteSize = static_cast<BYTE>(p.dataBits);
  d.Parity = static_cast<BYTE>(std::string("NOEMS").find(p.parity));
  d.StopBits = static_cast<BYTE>(p.stopHalfBits == 2 ? ONESTOPBIT : p.stopHalfBits == 3 ? ONE5STOPBITS : TWOSTOPBITS);
  d.XonChar = static_cast<char>(kXon);
  d.XoffChar = static_cast<char>(kXoff);
  return d;
}

double LineBitsPerChar(const PortSpec& p) { return 1 + p.dataBits + (p.parity != 'N') + p.stopHalfBits / 2.0; }

// Boots the machine once to install its ports, sets every port's TriggerLevel
// (transmit level, receive level, two bytes the driver only carries) and keeps
// that registry in `file` for the machine that runs the traffic.
void SetTriggerLevels(const MachineDescription& d, std::pair<std::uint8_t, std::uint8_t> levels, const std::string& file) {
  Machine m(d);
  m.boot();
  const std::uint8_t value[4] = {levels.first, levels.second, 0, 0};
  int ports = 0;
  for (const auto& key : m.registry().keys())
    if (m.registry().get(key, "TriggerLevel")) {
      m.registry().set(key, "TriggerLevel", REG_BINARY, value, sizeof value);
      ++ports;
    }
  if (!ports) throw qxsim::ScenarioError("no port has a TriggerLevel value to change");
  m.saveRegistry(file);
}

struct Mark {
  Nanos at = 0;
  std::uint64_t payload = 0;   // read + waiting in the receive queue and the receive FIFO
  std::uint64_t wire = 0;      // characters the sending UART put on the line
  std::uint64_t written = 0;   // bytes the writer had handed to the driver
  bool taken = false;
};

// What the processor spent on the boards' registers: every read and write the
// drivers made, and the interrupts the processor took.
struct CpuMark {
  Nanos at = 0;
  std::uint64_t reads = 0, writes = 0, interrupts = 0;
  bool taken = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string file, infDir = QX_INF_DIR;
  double fromMs = -1, toMs = -1, latencyUs = -1, readCostNs = -1;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> trigger;
  for (int i = 1; i < argc; ++i) {
    auto next = [&](const char* opt) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qx_bench_lines: %s needs a value\n", opt);
        std::exit(2);
      }
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--from-ms")) fromMs = std::stod(next("--from-ms"));
    else if (!std::strcmp(argv[i], "--to-ms")) toMs = std::stod(next("--to-ms"));
    else if (!std::strcmp(argv[i], "--inf")) infDir = next("--inf");
    else if (!std::strcmp(argv[i], "--latency-us")) latencyUs = std::stod(next("--latency-us"));
    else if (!std::strcmp(argv[i], "--read-cost-ns")) readCostNs = std::stod(next("--read-cost-ns"));
    else if (!std::strcmp(argv[i], "--trigger")) {
      const std::string v = next("--trigger");
      const auto colon = v.find(':');
      trigger = {static_cast<std::uint8_t>(std::stoi(v.substr(0, colon))),
                 static_cast<std::uint8_t>(std::stoi(v.substr(colon + 1)))};
    }
    else file = argv[i];
  }
  if (file.empty() || fromMs < 0 || toMs <= fromMs) {
    std::fprintf(stderr, "usage: qx_bench_lines SCENARIO.toml --from-ms A --to-ms B [--inf DIR] [--latency-us L] [--trigger TX:RX] [--read-cost-ns N]\n");
    return 2;
  }

  try {
    qxsim::Scenario s = qxsim::LoadScenario(file);
    if (latencyUs >= 0) s.interruptLatencyUs = latencyUs;
    qxsim::RunOptions ro;
    ro.infDir = infDir;
    MachineDescription description = qxsim::DescribeMachine(s, ro);
    if (readCostNs >= 0) description.platform.regReadCost = static_cast<Nanos>(readCostNs);
    const std::string registryFile = fmt::format("/tmp/qx_bench_lines.{}.registry.json", getpid());
    // The machine saves its registry when it shuts down, so the file goes only
    // after the machine (declared below, destroyed first) is gone, on every way out.
    struct RemoveAtEnd {
      const std::string& path;
      bool armed;
      ~RemoveAtEnd() {
        if (armed) std::remove(path.c_str());
      }
    } removeRegistry{registryFile, trigger.has_value()};
    if (trigger) {
      SetTriggerLevels(description, *trigger, registryFile);
      description.registryFile = registryFile;
    }
    Machine machine(std::move(description));
    machine.boot();
    auto& platform = machine.platform();
    win9x::CurrentPlatform current(platform);
    const auto ports = machine.ports(false);
    qxsim::Wiring wiring(machine, s, ports);

    std::map<std::string, std::unique_ptr<comm::CommPort>> open;
    for (const auto& [com, p] : s.ports) {
      LONG err = 0;
      auto port = comm::CommPort::open(platform, com, &err);
      if (!port) throw qxsim::ScenarioError(fmt::format("{}: {} could not be opened (error {})", file, com, err));
      if (!port->setupComm(p.rxQueue, p.txQueue) || !port->setCommState(DcbFor(p)))
        throw qxsim::ScenarioError(fmt::format("{}: {} refused its settings", file, com));
      open[com] = std::move(port);
    }
    platform.advanceBy(20 * kMilli);
    for (auto& [com, port] : open) port->purgeComm(comm::PURGE_RXCLEAR | comm::PURGE_TXCLEAR);
    const Nanos t0 = platform.now();

    // The UART behind each COM name, for its wire counters.
    auto channelOf = [&](const std::string& com) -> const UartChannel& {
      Connector& c = wiring.connector(com, 0);
      for (std::size_t i = 0; i < machine.boardCount(); ++i)
        for (int ch = 0; ch < machine.board(i).channelCount(); ++ch)
          if (&machine.board(i).connector(ch) == &c) return machine.board(i).channel(ch);
      throw qxsim::ScenarioError(com + " has no channel");
    };

    std::vector<std::unique_ptr<comm::Stream>> streams;
    for (std::size_t i = 0; i < s.streams.size(); ++i) {
      const auto& st = s.streams[i];
      streams.push_back(std::make_unique<comm::Stream>(st.from + "->" + st.to, *open.at(st.from), *open.at(st.to),
                                                       qxsim::StreamPlan(s, i)));
    }
    // One stream per receiving port, so its queue holds only that stream's bytes.
    for (std::size_t i = 0; i < streams.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (&streams[i]->to() == &streams[j]->to())
          throw qxsim::ScenarioError(fmt::format("{}: two streams end at {}", file, streams[i]->to().name()));

    std::vector<Mark> from(streams.size()), to(streams.size());
    CpuMark cpuFrom, cpuTo;
    auto take = [&](std::vector<Mark>& marks, CpuMark& cpu) {
      cpu = {platform.now(), 0, 0, 0, true};
      for (std::size_t b = 0; b < machine.boardCount(); ++b) {
        const auto a = platform.mmio().windowAccesses(machine.boardBase(b));
        cpu.reads += a.reads, cpu.writes += a.writes;
      }
      for (int irq = 0; irq < 16; ++irq) cpu.interrupts += platform.vpicd().counters(irq).delivered;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        auto& st = *streams[i];
        marks[i] = {platform.now(), st.stats().read + st.to().handle()->QInCount + channelOf(st.to().name()).rxCount(),
                    channelOf(st.from().name()).counters().bytesSent, st.stats().written, true};
      }
    };
    // Every 50 us inside the window: is the processor in an interrupt handler, and
    // is each sender's CTS down (the receiver's driver lowered RTS: its queue
    // reached the XOFF point)? Reads state only.
    constexpr Nanos kSample = 50 * kMicro;
    const Nanos windowStart = t0 + static_cast<Nanos>(fromMs * 1e6), windowEnd = t0 + static_cast<Nanos>(toMs * 1e6);
    std::uint64_t samples = 0, inInterrupt = 0;
    std::vector<std::uint64_t> ctsDown(streams.size());
    std::function<void()> sample = [&] {
      if (platform.now() >= windowEnd) return;
      ++samples;
      if (platform.vpicd().activeDispatches() > 0) ++inInterrupt;
      for (std::size_t i = 0; i < streams.size(); ++i)
        if (!(channelOf(streams[i]->from().name()).peekMsr() & kMsrCts)) ++ctsDown[i];
      platform.scheduler().after(kSample, sample);
    };
    platform.scheduler().at(windowStart, sample);
    platform.wakeAt(windowStart);
    platform.wakeAt(windowEnd);
    comm::RunOptions run;
    run.limit = static_cast<Nanos>(s.timeLimitS * 1e9);
    run.onStep = [&] {
      const Nanos now = platform.now();
      if (!from[0].taken && now >= t0 + static_cast<Nanos>(fromMs * 1e6)) take(from, cpuFrom);
      if (!to[0].taken && now >= t0 + static_cast<Nanos>(toMs * 1e6)) take(to, cpuTo);
    };
    const auto result = comm::runStreams(platform, streams, run);
    platform.advanceBy(50 * kMilli);

    int status = 0;
    if (!from[0].taken || !to[0].taken) {
      std::fprintf(stderr, "qx_bench_lines: the traffic ended before the window closed; make the streams longer\n");
      return 1;
    }
    std::printf("%s: TriggerLevel %s, interrupt latency %g us, window %.1f..%.1f ms after the start of traffic\n", s.name.c_str(),
                trigger ? fmt::format("tx {} rx {}", trigger->first, trigger->second).c_str() : "from the INF",
                s.interruptLatencyUs, (from[0].at - t0) / 1e6, (to[0].at - t0) / 1e6);
    double busy = 0;
    {
      const double seconds = (cpuTo.at - cpuFrom.at) / 1e9;
      const double reads = (cpuTo.reads - cpuFrom.reads) / seconds, writes = (cpuTo.writes - cpuFrom.writes) / seconds;
      const auto& c = platform.settings();
      busy = (reads * c.regReadCost + writes * c.regWriteCost) / 1e9;
      std::printf("  processor in an interrupt handler %.1f %% of the window (sampled every 50 us)\n",
                  samples ? 100.0 * inInterrupt / samples : 0.0);
      std::printf("  processor: %.0f register reads/s (%g ns each) + %.0f writes/s (%g ns each) = %.1f %% of its time; "
                  "%.0f interrupts/s\n",
                  reads, double(c.regReadCost), writes, double(c.regWriteCost),
                  100 * (reads * c.regReadCost + writes * c.regWriteCost) / 1e9,
                  (cpuTo.interrupts - cpuFrom.interrupts) / seconds);
    }
    // The scenario's name, and what the command line changed from its defaults.
    std::string variant = s.name;
    if (trigger) variant += fmt::format(", TriggerLevel {}/{}", trigger->first, trigger->second);
    if (readCostNs >= 0) variant += fmt::format(", register read {} ns", readCostNs);
    std::vector<std::string> rows;
    double worst = 1e9;
    std::uint64_t lostTotal = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto& st = *streams[i];
      const PortSpec& rx = s.ports.at(st.to().name());
      const double seconds = (to[i].at - from[i].at) / 1e9;
      const double lineRate = rx.baud / LineBitsPerChar(rx);  // characters per second
      const double payloadRate = (to[i].payload - from[i].payload) / seconds;
      const double wireRate = (to[i].wire - from[i].wire) / seconds;
      const bool steady = to[i].written < st.plan().bytes;
      const DWORD errors = st.stats().errors | st.to().clearCommError();
      const auto& k = channelOf(st.to().name()).counters();
      const std::uint64_t lost = st.plan().bytes - st.stats().verified;
      lostTotal += lost + k.overruns;
      worst = std::min(worst, payloadRate / lineRate);
      std::printf("  %-12s %s %s: payload %9.1f B/s = %7.3f %% of %.0f B/s (goal >= 99.5 %%), wire %7.3f %%, "
                  "lost %llu (goal 0), overruns %llu, errors %s%s%s\n",
                  st.label().c_str(), fmt::format("{}", rx.baud).c_str(), rx.flowText().c_str(), payloadRate,
                  100 * payloadRate / lineRate, lineRate, 100 * wireRate / lineRate,
                  static_cast<unsigned long long>(lost), static_cast<unsigned long long>(k.overruns),
                  qxsim::ErrorNames(errors).c_str(),
                  rx.flow == Flow::RtsCts
                      ? fmt::format(", sender's CTS down {:.1f} % of the window", samples ? 100.0 * ctsDown[i] / samples : 0.0).c_str()
                      : "",
                  steady ? "" : "  [writer had finished: not steady]");
      if (!steady || lost || k.overruns || !result.completed) status = 1;
      const bool met = payloadRate / lineRate >= 0.995;
      rows.push_back(fmt::format("| {} | {} | {} {} {} | {:.0f} | {:.1f} | **{:.3f} %** {} | {:.3f} % | {} | {} | {:.1f} % | {:.1f} % | {} |",
                                 variant, st.label(), rx.baud, rx.formatText(), rx.flowText(), lineRate, payloadRate,
                                 100 * payloadRate / lineRate, met ? "(met)" : "(missed)", 100 * wireRate / lineRate,
                                 lost + k.overruns, qxsim::ErrorNames(errors), 100 * busy,
                                 samples ? 100.0 * inInterrupt / samples : 0.0,
                                 rx.flow == Flow::RtsCts ? fmt::format("{:.1f} %", samples ? 100.0 * ctsDown[i] / samples : 0.0)
                                                         : std::string("-")));
    }
    std::printf("  lowest %.3f %% of the line rate (goal >= 99.5 %%), %llu bytes lost (goal 0)%s\n", 100 * worst,
                static_cast<unsigned long long>(lostTotal), result.completed ? "" : ", NOT every stream completed");
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
    open.clear();
    wiring.unplugAll();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx_bench_lines: %s\n", e.what());
    return 2;
  }
}
