#include "runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <map>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>

#include "sim/board/cable.h"
#include "sim/board/vcd_trace.h"
#include "sim/comm/comm_port.h"
#include "sim/comm/dcb_flags.h"
#include "sim/comm/transfer.h"
#include "sim/machine/report.h"

namespace qxsim {

using namespace qx::sim;
using comm::CommPort;

namespace {

// Ring-0 BitMask bits for the acknowledge protocols and output XON/XOFF.
enum : DWORD { kRing0EnqAck = 0x20, kRing0EtxAck = 0x40, kRing0OutX = 0x100 };
constexpr BYTE kXon = 0x11, kXoff = 0x13;

}  // namespace

DCB PortDcb(const PortSpec& p) {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = p.baud;
  using namespace comm::win32;
  d.Flags = fBinary | DTR_CONTROL_ENABLE << fDtrControlShift | RTS_CONTROL_ENABLE << fRtsControlShift;
  if (p.parity != 'N') d.Flags |= fParity;
  switch (p.flow) {
    case Flow::RtsCts: d.Flags = (d.Flags & ~fRtsControlMask) | RTS_CONTROL_HANDSHAKE << fRtsControlShift | fOutxCtsFlow; break;
    case Flow::DtrDsr: d.Flags = (d.Flags & ~fDtrControlMask) | DTR_CONTROL_HANDSHAKE << fDtrControlShift | fOutxDsrFlow; break;
    case Flow::XonXoff: d.Flags |= fOutX | fInX; break;
    default: break;
  }
  // Input flow engages with a quarter of the queue left and releases at a quarter full.
  d.XonLim = static_cast<WORD>(std::min<DWORD>(p.rxQueue / 4, 0xFFFF));
  d.XoffLim = static_cast<WORD>(std::min<DWORD>(p.rxQueue / 4, 0xFFFF));
  d.ByteSize = static_cast<BYTE>(p.dataBits);
  d.Parity = static_cast<BYTE>(std::string("NOEMS").find(p.parity));
  d.StopBits = static_cast<BYTE>(p.stopHalfBits == 2 ? 0 : p.stopHalfBits == 3 ? 1 : 2);
  d.XonChar = static_cast<char>(kXon);
  d.XoffChar = static_cast<char>(kXoff);
  return d;
}

bool ApplySettings(CommPort& port, const PortSpec& p, std::string& why) {
  if (!port.setupComm(p.rxQueue, p.txQueue)) {
    why = fmt::format("{}: the driver refused queues of {}/{} bytes", port.name(), p.rxQueue, p.txQueue);
    return false;
  }
  if (!port.setCommState(PortDcb(p))) {
    why = fmt::format("{}: the driver refused the settings {} {} (error {})", port.name(), p.baud, p.formatText(),
                      static_cast<LONG>(port.lastError()));
    return false;
  }
  if (p.flow == Flow::EtxAck || p.flow == Flow::EnqAck) {
    // The acknowledge protocols exist only in the ring-0 settings.
    _DCB r{};
    port.getRing0State(r);
    r.BitMask |= kRing0OutX | (p.flow == Flow::EtxAck ? kRing0EtxAck : kRing0EnqAck);
    r.XonLim = p.protocolBlock;
    if (!port.setRing0State(r)) {
      why = fmt::format("{}: the driver refused the {} protocol", port.name(), p.flowText());
      return false;
    }
  }
  return true;
}

// The chip sends one and a half stop bits where two are asked for 5-bit words.
double BitsPerChar(const PortSpec& p) {
  const int stopHalfBits = p.dataBits == 5 && p.stopHalfBits == 4 ? 3 : p.stopHalfBits;
  return 1 + p.dataBits + (p.parity != 'N') + stopHalfBits / 2.0;
}

comm::Alphabet AlphabetFor(const PortSpec& a, const PortSpec& b) {
  comm::Alphabet al;
  const int bits = std::min(a.dataBits, b.dataBits);
  al.mask = static_cast<std::uint8_t>((1u << bits) - 1);
  auto software = [](const PortSpec& p) { return p.flow == Flow::XonXoff || p.flow == Flow::EtxAck || p.flow == Flow::EnqAck; };
  if (software(a) || software(b)) al.reserved = {kXon, kXoff};
  return al;
}

comm::StreamSpec StreamPlan(const Scenario& s, std::size_t i) {
  const auto& st = s.streams.at(i);
  comm::StreamSpec plan;
  plan.bytes = st.bytes;
  plan.seed = s.seed * 1000003 + i;
  plan.alphabet = AlphabetFor(s.ports.at(st.from), s.ports.at(st.to));
  plan.writeChunk = st.writeChunk;
  plan.readIntervalMs = st.readerIntervalMs;
  plan.readChunk = st.readerChunk;
  // A receiver answers an ETX or ENQ at once only while it holds at most
  // XonLim bytes (else when a read makes room), so a reader that takes data
  // early keeps the blocks flowing.
  const auto& rx = s.ports.at(st.to);
  if (rx.flow == Flow::EtxAck || rx.flow == Flow::EnqAck) plan.readThreshold = std::max<std::uint32_t>(rx.protocolBlock / 2, 1);
  return plan;
}

std::string ErrorNames(std::uint32_t ce) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {CE_RXOVER, "rxover"}, {CE_OVERRUN, "overrun"}, {CE_RXPARITY, "parity"}, {CE_FRAME, "frame"},
      {CE_BREAK, "break"},   {CE_CTSTO, "ctsto"},     {CE_DSRTO, "dsrto"},     {CE_RLSDTO, "rlsdto"},
      {CE_TXFULL, "txfull"}};
  std::string out;
  for (auto [bit, name] : names)
    if (ce & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out.empty() ? "-" : out;
}

MachineDescription DescribeMachine(const Scenario& s, const RunOptions& o) {
  MachineDescription d;
  d.infDir = o.infDir;
  if (o.registryFile) d.registryFile = *o.registryFile;
  d.platform.interruptLatency = static_cast<Nanos>(s.interruptLatencyUs * 1000.0 + 0.5);
  static const std::uint16_t ioBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  static const int irqs[] = {4, 3, 4, 3};
  for (std::size_t i = 0; i < s.legacyPorts.size(); ++i)
    d.legacyPorts.push_back({s.legacyPorts[i], ioBases[i % 4], irqs[i % 4]});
  std::uint32_t base = 0xFEBFF000;
  for (const auto& b : s.boards) {
    BoardSlot slot;
    slot.board = {b.model == "XR17C152" ? BoardModel::XR17C152 : BoardModel::XR17C154, b.subsystem,
                  static_cast<std::uint8_t>(b.revision), b.irq, b.name};
    slot.device = static_cast<std::uint8_t>(b.slot);
    slot.base = base;
    base -= 0x1000;
    d.boards.push_back(slot);
  }
  return d;
}

Wiring::Wiring(Machine& machine, const Scenario& s, const std::vector<PortInfo>& ports) : s_(s) {
  for (const auto& p : ports)
    for (std::size_t i = 0; i < machine.boardCount(); ++i)
      if (Board& b = machine.board(i); b.name() == p.board && p.memLength >= 512)
        connectors_[p.portName] = &b.connector(static_cast<int>(p.memLength / 512 - 1));
  auto& sched = machine.platform().scheduler();
  for (const auto& c : s.cables) {
    if (c.kind == "loopback")
      cables_.push_back(std::make_unique<LoopbackPlug>(sched, connector(c.ends[0], c.line), s.seed));
    else
      cables_.push_back(std::make_unique<NullModemCable>(sched, connector(c.ends[0], c.line),
                                                         connector(c.ends[1], c.line), s.seed + cables_.size()));
  }
}

Connector& Wiring::connector(const std::string& com, int line) const {
  auto it = connectors_.find(com);
  if (it == connectors_.end())
    throw ScenarioError(fmt::format("{}:{}: {} is not a port of a board in this machine", s_.file, line, com));
  return *it->second;
}

std::vector<std::string> Wiring::names() const {
  std::vector<std::pair<int, std::string>> byNumber;
  for (const auto& [name, c] : connectors_) byNumber.emplace_back(std::stoi(name.substr(3)), name);
  std::sort(byNumber.begin(), byNumber.end());
  std::vector<std::string> out;
  for (auto& [n, name] : byNumber) out.push_back(name);
  return out;
}

Report RunScenario(const Scenario& s, const RunOptions& o) {
  const auto hostStart = std::chrono::steady_clock::now();
  Report report;
  report.scenario = s.name;
  Machine machine(DescribeMachine(s, o));
  machine.boot();
  auto& platform = machine.platform();
  win9x::CurrentPlatform current(platform);

  // Opening and closing every port to see that it can be opened only matters
  // for the boot table; a close of a channel nobody set a rate on waits out its
  // transmitter, which is most of a short run's host time.
  const auto ports = machine.ports(o.bootLog);
  if (o.bootLog) {
    std::printf("Boot: %zu device nodes\n", machine.bootRecords().size());
    for (const auto& r : machine.bootRecords())
      std::printf("  %-60s %-28s %s\n", r.deviceId.c_str(), r.inf.c_str(), r.result.c_str());
    std::printf("\n%s\n", FormatPortsTable(ports).c_str());
    std::fflush(stdout);  // before the progress lines on stderr, also when both go to one file
  }

  // COM name -> the connector of its channel.
  // Cables first: the handshake lines they carry matter when settings are applied.
  Wiring wiring(machine, s, ports);
  auto connectorOf = [&](const std::string& com, int line) -> Connector& { return wiring.connector(com, line); };

  // Open and configure every port the scenario names.
  std::map<std::string, std::unique_ptr<CommPort>> open;
  for (const auto& [com, plan] : s.ports) {
    connectorOf(com, plan.line);
    LONG err = 0;
    auto port = CommPort::open(platform, com, &err);
    if (!port) throw ScenarioError(fmt::format("{}:{}: {} could not be opened (error {})", s.file, plan.line, com, err));
    std::string why;
    if (!ApplySettings(*port, plan, why)) throw ScenarioError(fmt::format("{}:{}: {}", s.file, plan.line, why));
    open[com] = std::move(port);
  }

  // Let the lines settle on the new settings, then start from empty queues, as
  // a program does with PurgeComm after opening.
  double slowest = 921600;
  for (const auto& [com, plan] : s.ports) slowest = std::min<double>(slowest, plan.baud);
  platform.advanceBy(static_cast<Nanos>(std::max(20e-3, 12 * 11 / slowest) * 1e9));
  for (auto& [com, port] : open) port->purgeComm(comm::PURGE_RXCLEAR | comm::PURGE_TXCLEAR);
  const Nanos t0 = platform.now();

  // Faults and the trace window count from the start of the traffic.
  auto ms = [&](double v) { return t0 + static_cast<Nanos>(v * 1e6); };
  for (std::size_t i = 0; i < s.cables.size(); ++i) {
    const auto& c = s.cables[i];
    Cable& cable = wiring.cable(i);
    if (c.bitErrorRate > 0) cable.setBitErrorRate(c.bitErrorRate);
    for (const auto& br : c.breaks) cable.injectBreak(br.end, ms(br.atMs), static_cast<Nanos>(br.lengthMs * 1e6));
    if (c.unplugAtMs) platform.scheduler().at(ms(*c.unplugAtMs), [&cable] { cable.unplug(); });
    if (c.replugAtMs) platform.scheduler().at(ms(*c.replugAtMs), [&cable] { cable.replug(); });
  }
  std::unique_ptr<VcdTrace> trace;
  if (o.traceFile) {
    trace = std::make_unique<VcdTrace>(platform.scheduler(), ms(o.traceFromMs), ms(o.traceToMs));
    for (std::size_t i = 0; i < machine.boardCount(); ++i) trace->addBoard(machine.board(i));
  }

  std::vector<std::unique_ptr<comm::Stream>> streams;
  for (std::size_t i = 0; i < s.streams.size(); ++i) {
    const auto& st = s.streams[i];
    streams.push_back(std::make_unique<comm::Stream>(st.from + "->" + st.to, *open.at(st.from), *open.at(st.to), StreamPlan(s, i)));
  }

  // Timed actions run in the loop's ordinary context, in time order.
  std::vector<EventSpec> pending = s.events;
  std::stable_sort(pending.begin(), pending.end(), [](auto& a, auto& b) { return a.atMs < b.atMs; });
  for (const auto& e : pending) platform.wakeAt(ms(e.atMs));
  std::size_t nextEvent = 0;
  std::map<std::string, DWORD> errors;
  std::vector<std::string> refusedEvents;
  // When a port's rate changed and to what: the line's capacity over a
  // stream's time is summed over the rates it ran at.
  std::map<std::string, std::vector<std::pair<Nanos, DWORD>>> rateChanges;
  auto runEvents = [&] {
    while (nextEvent < pending.size() && platform.now() >= ms(pending[nextEvent].atMs)) {
      const auto& e = pending[nextEvent++];
      auto it = open.find(e.port);
      if (it == open.end()) throw ScenarioError(fmt::format("{}:{}: {} is not open in this scenario", s.file, e.line, e.port));
      CommPort& p = *it->second;
      static const std::map<std::string, DWORD> escapes{{"setxoff", comm::SETXOFF}, {"setxon", comm::SETXON},
                                                         {"setrts", comm::SETRTS},   {"clrrts", comm::CLRRTS},
                                                         {"setdtr", comm::SETDTR},   {"clrdtr", comm::CLRDTR},
                                                         {"setbreak", comm::SETBREAK}, {"clrbreak", comm::CLRBREAK}};
      if (e.action == "purge-rx") p.purgeComm(comm::PURGE_RXCLEAR);
      else if (e.action == "purge-tx") p.purgeComm(comm::PURGE_TXCLEAR);
      else if (e.action == "baud") {
        DCB d{};
        p.getCommState(d);
        d.BaudRate = e.value;
        if (!p.setCommState(d))
          refusedEvents.push_back(fmt::format("{}:{}: {}: the driver refused the rate {} at {} ms (error {})", s.file,
                                              e.line, e.port, e.value, e.atMs, static_cast<LONG>(p.lastError())));
        else
          rateChanges[e.port].emplace_back(platform.now(), e.value);
      } else p.escapeCommFunction(escapes.at(e.action));
    }
  };

  // Progress: one line rewritten in place on a terminal, a line per tenth otherwise.
  const bool tty = isatty(fileno(stderr));
  int lastTenth = -1;
  bool printed = false;
  comm::RunOptions ro;
  ro.limit = static_cast<Nanos>(s.timeLimitS * 1e9);
  ro.onStep = runEvents;
  // A slow reader leaves the line quiet between its reads: that is not a stall.
  for (const auto& st : s.streams) ro.stallMs = std::max<std::uint32_t>(ro.stallMs, 2 * st.readerIntervalMs);
  if (o.progress) {
    ro.progress = [&] {
      std::uint64_t total = 0, done = 0;
      for (auto& st : streams) total += st->plan().bytes, done += st->stats().read;
      const double pct = total ? 100.0 * done / total : 100.0;
      const int tenth = static_cast<int>(pct / 10);
      if (!tty && tenth == lastTenth) return;
      lastTenth = tenth;
      std::fprintf(stderr, "%s  traffic: t=%8.3fs  %10llu / %llu bytes received (%5.1f%%)%s", tty ? "\r" : "",
                   (platform.now() - t0) / 1e9, static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total), pct, tty ? "" : "\n");
      printed = true;
    };
  }
  comm::RunResult result;
  if (s.soak) {
    std::map<std::string, CommPort*> byName;
    for (auto& [com, p] : open) byName[com] = p.get();
    SoakRunOptions so;
    so.limit = ro.limit;
    so.onStep = runEvents;
    if (o.progress) {
      so.progress = [&](const SoakTotals& t, std::uint64_t target) {
        const double pct = target ? 100.0 * t.written / target : 100.0;
        const int tenth = static_cast<int>(pct);  // a line per percent when not on a terminal
        if (!tty && tenth == lastTenth) return;
        lastTenth = tenth;
        const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - hostStart).count();
        std::fprintf(stderr, "%s  soak: t=%9.1fs host=%7.0fs  %8.1f / %.1f MiB written (%5.1f%%)  lost %llu  corrupted %llu%s",
                     tty ? "\r" : "", (platform.now() - t0) / 1e9, host, t.written / 1048576.0, target / 1048576.0, pct,
                     static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.corrupted),
                     tty ? "" : "\n");
        std::fflush(stderr);
        printed = true;
      };
    }
    if (o.progress) so.finding = [&](const std::string& f) {
      std::fprintf(stderr, "%s  finding: %s\n", tty ? "\n" : "", f.c_str());
    };
    so.wireReceived = [&](const std::string& com) -> std::uint64_t {
      Connector& c = connectorOf(com, 0);
      for (std::size_t i = 0; i < machine.boardCount(); ++i)
        for (int ch = 0; ch < machine.board(i).channelCount(); ++ch)
          if (&machine.board(i).connector(ch) == &c) return machine.board(i).channel(ch).counters().bytesReceived;
      return 0;
    };
    report.soak = RunSoak(platform, *s.soak, s.seed, byName, so);
    result.completed = !report.soak->timedOut;
  } else {
    result = comm::runStreams(platform, streams, ro);
  }
  if (tty && printed) std::fprintf(stderr, "\n");
  if (result.stalled && s.check.allVerified)
    report.failures.push_back("the traffic stopped moving before every byte arrived");
  report.simulatedSeconds = (platform.now() - t0) / 1e9;

  // Let the last characters leave the wire before the ports are read out.
  platform.advanceBy(50 * kMilli);
  // What the scenario timed after the end of the traffic never happened, and
  // the checks cannot speak for it.
  const double endMs = (platform.now() - t0) / 1e6;
  auto late = [&](int line, double atMs, const std::string& what) {
    report.failures.push_back(fmt::format("{}:{}: {} at {} ms did not happen: the traffic ended at {:.0f} ms", s.file,
                                          line, what, atMs, endMs));
  };
  for (std::size_t i = nextEvent; i < pending.size(); ++i)
    late(pending[i].line, pending[i].atMs, fmt::format("the {} event on {}", pending[i].action, pending[i].port));
  for (const auto& c : s.cables) {
    for (const auto& br : c.breaks)
      if (br.atMs > endMs) late(c.line, br.atMs, "the break");
    if (c.unplugAtMs && *c.unplugAtMs > endMs) late(c.line, *c.unplugAtMs, "the unplug");
    if (c.replugAtMs && *c.replugAtMs > endMs) late(c.line, *c.replugAtMs, "the replug");
  }
  for (auto& st : streams) errors[st->to().name()] |= st->stats().errors;
  // A stream that completed stopped reading. Whatever its port received since
  // came on top of what was sent (a byte repeated or inserted) and is as wrong
  // as a byte that differs.
  std::map<const comm::Stream*, std::uint64_t> stray;
  for (auto& st : streams) {
    if (!st->stats().finished) continue;
    comm::CommPort& to = st->to();
    std::uint8_t buf[4096];
    for (int round = 0; round < 64; ++round) {
      const DWORD n = to.readNow(buf);
      stray[st.get()] += n;
      if (to.readFailed())
        errors[to.name()] |= to.clearCommError();
      else if (n == 0)
        break;
    }
  }
  for (auto& [com, p] : open) errors[com] |= p->clearCommError();

  for (const auto& [com, plan] : s.ports) {
    PortReport pr;
    pr.name = com;
    const auto& changes = rateChanges[com];
    pr.settings = report.soak ? std::string("varied by the soak")
                  : changes.empty()
                      ? fmt::format("{} {} {}", plan.baud, plan.formatText(), plan.flowText())
                      : fmt::format("{} {} {} ({} at the start)", changes.back().second, plan.formatText(),
                                    plan.flowText(), plan.baud);
    for (auto& st : streams) {
      if (st->from().name() == com) pr.sent += st->stats().written;
      if (st->to().name() == com) pr.received += st->stats().read + stray[st.get()], pr.verified += st->stats().verified,
                                  pr.mismatched += st->stats().mismatches + stray[st.get()];
    }
    if (report.soak) {
      const auto& k = report.soak->ports[com];
      pr.sent = k.sent, pr.received = k.received, pr.verified = k.delivered, pr.mismatched = k.corrupted;
      pr.lost = k.lost, pr.discarded = k.discarded;
      errors[com] |= k.errors;
    }
    for (auto& st : streams)
      if (st->to().name() == com) pr.lost += st->stats().lost, pr.discarded += st->stats().discarded;
    pr.errors = errors[com];
    Connector& c = connectorOf(com, plan.line);
    for (std::size_t i = 0; i < machine.boardCount(); ++i)
      for (int ch = 0; ch < machine.board(i).channelCount(); ++ch)
        if (&machine.board(i).connector(ch) == &c) {
          const auto& k = machine.board(i).channel(ch).counters();
          pr.registerAccesses = k.registerReads + k.registerWrites;
          pr.interrupts = k.interrupts;
          pr.wireSent = k.bytesSent;
          pr.wireReceived = k.bytesReceived;
          pr.fifoOverruns = k.overruns;
        }
    // Over the time its incoming streams took, not the whole run, at the
    // rates the line ran at meanwhile.
    auto lineBits = [&](Nanos from, Nanos to) {
      double bits = 0;
      DWORD rate = plan.baud;
      Nanos t = from;
      for (const auto& [at, next] : changes) {
        if (at > t && at < to) bits += rate * ((at - t) / 1e9), t = at;
        if (at < to) rate = next;
      }
      return bits + rate * ((to - t) / 1e9);
    };
    double capacity = 0;
    for (auto& st : streams)
      if (st->to().name() == com) {
        const Nanos end = st->stats().finished ? st->stats().finished : platform.now();
        capacity = std::max(capacity, lineBits(st->stats().started, end));
      }
    if (capacity > 0) pr.utilisation = pr.received * BitsPerChar(plan) / capacity;
    report.ports.push_back(pr);
  }
  // COM3 before COM10, as a person counts.
  std::stable_sort(report.ports.begin(), report.ports.end(), [](const PortReport& a, const PortReport& b) {
    return std::pair(a.name.size(), a.name) < std::pair(b.name.size(), b.name);
  });
  for (auto& st : streams) {
    StreamReport sr;
    sr.from = st->from().name();
    sr.to = st->to().name();
    sr.bytes = st->plan().bytes;
    sr.written = st->stats().written;
    sr.read = st->stats().read + stray[st.get()];
    sr.verified = st->stats().verified;
    sr.mismatches = st->stats().mismatches + stray[st.get()];
    sr.lost = st->stats().lost;
    sr.discarded = st->stats().discarded;
    sr.inFlight = st->stats().inFlight;
    sr.unsent = st->stats().unsent;
    const Nanos end = st->stats().finished ? st->stats().finished : platform.now();
    sr.seconds = (end - st->stats().started) / 1e9;
    const comm::Sequence seq(st->plan().seed, st->plan().alphabet);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(64, sr.bytes); ++i) sr.head += fmt::format("{:02x}", seq.at(i));
    report.streams.push_back(sr);
  }
  std::set<int> irqs;
  for (const auto& b : s.boards) irqs.insert(b.irq);
  for (int irq : irqs) {
    const auto& k = platform.vpicd().counters(irq);
    report.interrupts += k.delivered, report.eois += k.eois, report.unclaimed += k.unclaimed;
  }

  // Checks.
  if (report.soak && s.check.allVerified) {
    const auto& k = *report.soak;
    const auto& t = k.total;
    if (t.lost || t.corrupted)
      report.failures.push_back(fmt::format("soak: {} bytes lost and {} corrupted", t.lost, t.corrupted));
    if (std::any_of(t.trafficErrors.begin(), t.trafficErrors.end(), [](auto n) { return n != 0; }))
      report.failures.push_back(fmt::format("soak: line errors while data moved: {}", ErrorCountsText(t.trafficErrors)));
    // The first few of the soak's own findings say where.
    constexpr std::size_t kShown = 20;
    for (std::size_t i = 0; i < std::min(kShown, k.failures.size()); ++i) report.failures.push_back(k.failures[i]);
    if (k.failures.size() > kShown)
      report.failures.push_back(fmt::format("... and {} more", k.failures.size() - kShown));
  } else if (s.check.allVerified) {
    if (!result.completed) report.failures.push_back("not every stream completed");
    for (const auto& sr : report.streams)
      if (sr.verified != sr.bytes || sr.mismatches != 0)
        report.failures.push_back(fmt::format("{}->{}: {} of {} bytes verified ({} wrong)", sr.from, sr.to, sr.verified,
                                              sr.bytes, sr.mismatches));
  }
  for (const auto& [com, kinds] : s.check.errors)
    for (const auto& k : kinds)
      if (ErrorNames(errors[com]).find(k) == std::string::npos)
        report.failures.push_back(fmt::format("{}: expected {} among the errors, saw {}", com, k, ErrorNames(errors[com])));
  for (const auto& refused : refusedEvents) report.failures.push_back(refused);
  report.passed = report.failures.empty();
  report.allVerified = s.check.allVerified;

  if (trace) {
    try {
      trace->writeFile(*o.traceFile);
    } catch (const std::exception& e) {
      report.failures.push_back(e.what());
      report.passed = false;
    }
  }
  trace.reset();
  // The run is over: what is still queued (a time limit cut the traffic
  // short) is not sent, or closing would wait while a slow line drains it.
  for (auto& [com, p] : open) p->purgeComm(comm::PURGE_TXCLEAR | comm::PURGE_RXCLEAR);
  open.clear();
  wiring.unplugAll();
  // The COM numbers the next run finds are in the registry file: a save that
  // failed fails the run.
  if (std::string why; !machine.shutdown(&why)) {
    report.failures.push_back("the registry could not be saved: " + why);
    report.passed = false;
  }
  report.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hostStart).count();
  return report;
}

std::string FormatReport(const Report& r) {
  std::string out = fmt::format("\nScenario {}: {:.3f} s simulated in {:.3f} s ({:.0f}x real time)\n", r.scenario,
                                r.simulatedSeconds, r.hostSeconds, r.hostSeconds > 0 ? r.simulatedSeconds / r.hostSeconds : 0.0);
  std::size_t width = 24;  // the settings column: as wide as the widest
  for (const auto& p : r.ports) width = std::max(width, p.settings.size());
  out += fmt::format("{:<6} {:<{}} {:>10} {:>10} {:>10} {:>8} {:>10} {:>10} {:>8}\n", "port", "settings", width, "sent",
                     "received", "verified", "errors", "interrupts", "regs/byte", "line");
  for (const auto& p : r.ports) {
    const std::uint64_t bytes = p.sent + p.received;
    out += fmt::format("{:<6} {:<{}} {:>10} {:>10} {:>10} {:>8} {:>10} {:>10.2f} {:>7.1f}%\n", p.name, p.settings, width,
                       p.sent, p.received, p.verified, ErrorNames(p.errors), p.interrupts,
                       bytes ? double(p.registerAccesses) / bytes : 0.0, 100 * p.utilisation);
  }
  if (r.soak) {
    const auto& k = *r.soak;
    const auto& t = k.total;
    out += fmt::format("soak (seed {}): {} segments over {} pairs\n", k.seed, t.segments, k.pairs.size());
    out += fmt::format("  bytes written {}, delivered intact {}, lost {}, corrupted {}, discarded by request {}\n",
                       t.written, t.delivered, t.lost, t.corrupted, t.discarded);
    out += fmt::format("  purges tx {} rx {}; holds xoff {} rts {}; dtr drops {}; breaks {} ({} reported, {} characters)\n",
                       t.purgesTx, t.purgesRx, t.xoffHolds, t.rtsHolds, t.dtrDrops, t.breaks, t.breaksReported, t.breakChars);
    out += fmt::format("  errors while data moved: {}; after the breaks: {}; stalls {}\n", ErrorCountsText(t.trafficErrors),
                       ErrorCountsText(t.breakErrors), t.stalls);
    out += fmt::format("  longest purge or escape call: {:.3f} ms of virtual time (interrupt handling it let in first)\n",
                       t.longestCall / 1e6);
    for (const auto& [name, p] : k.pairs)
      out += fmt::format("  {:<10} {:>5} segments {:>12} written {:>12} delivered {:>6} lost {:>6} corrupted {:>8} discarded\n",
                         name, p.segments, p.written, p.delivered, p.lost, p.corrupted, p.discarded);
  }
  out += fmt::format("interrupt lines: {} interrupts delivered, {} ended, {} unclaimed\n", r.interrupts, r.eois, r.unclaimed);
  for (const auto& s : r.streams) {
    std::string detail;
    if (s.lost || s.mismatches || s.discarded)
      detail = fmt::format(" ({} lost, {} corrupted, {} discarded)", s.lost, s.mismatches, s.discarded);
    if (s.inFlight) detail += fmt::format("; {} still on the way at the time limit", s.inFlight);
    if (s.unsent) detail += fmt::format("; {} never written", s.unsent);
    out += fmt::format("stream {}->{}: {}/{} bytes verified in {:.3f} s{}\n", s.from, s.to, s.verified, s.bytes, s.seconds,
                       detail);
  }
  // "Every byte verified" of a run that carried no stream would claim a check
  // that never happened.
  const bool carried = !r.streams.empty() || r.soak;
  out += !r.passed                    ? "FAIL:\n"
         : !r.allVerified              ? "PASS: every check held\n"
         : carried                     ? "PASS: every byte verified\n"
                                       : "PASS: the machine ran; the scenario carries no data to verify\n";
  for (const auto& f : r.failures) out += "  " + f + "\n";
  return out;
}

std::string ReportJson(const Report& r) {
  nlohmann::json j;
  j["scenario"] = r.scenario;
  j["passed"] = r.passed;
  j["failures"] = r.failures;
  j["simulatedSeconds"] = r.simulatedSeconds;
  j["hostSeconds"] = r.hostSeconds;
  j["interrupts"] = {{"delivered", r.interrupts}, {"ended", r.eois}, {"unclaimed", r.unclaimed}};
  // Lists even when empty: a reader finds the keys in every report.
  j["ports"] = nlohmann::json::array();
  j["streams"] = nlohmann::json::array();
  for (const auto& p : r.ports)
    j["ports"].push_back({{"port", p.name}, {"settings", p.settings}, {"sent", p.sent}, {"received", p.received},
                          {"verified", p.verified}, {"mismatched", p.mismatched}, {"lost", p.lost},
                          {"discarded", p.discarded}, {"errors", ErrorNames(p.errors)},
                          {"registerAccesses", p.registerAccesses}, {"interrupts", p.interrupts}, {"utilisation", p.utilisation},
                          {"wire", {{"sent", p.wireSent}, {"received", p.wireReceived}, {"fifoOverruns", p.fifoOverruns}}}});
  for (const auto& s : r.streams)
    j["streams"].push_back({{"from", s.from}, {"to", s.to}, {"bytes", s.bytes}, {"written", s.written},
                            {"read", s.read}, {"verified", s.verified}, {"mismatches", s.mismatches},
                            {"lost", s.lost}, {"discarded", s.discarded}, {"inFlight", s.inFlight},
                            {"unsent", s.unsent}, {"seconds", s.seconds}, {"head", s.head}});
  if (r.soak) {
    const auto& k = *r.soak;
    const auto& t = k.total;
    auto kinds = [](const std::array<std::uint64_t, 16>& counts) {
      nlohmann::json e = nlohmann::json::object();
      for (unsigned bit = 0; bit < counts.size(); ++bit)
        if (counts[bit]) e[CommErrorName(bit)] = counts[bit];
      return e;
    };
    auto totals = [&](const SoakTotals& x) {
      return nlohmann::json{{"segments", x.segments}, {"written", x.written}, {"delivered", x.delivered},
                            {"lost", x.lost}, {"corrupted", x.corrupted}, {"discarded", x.discarded},
                            {"breakCharacters", x.breakChars}, {"stalls", x.stalls},
                            {"longestCallMs", x.longestCall / 1e6},
                            {"actions", {{"purgeTx", x.purgesTx}, {"purgeRx", x.purgesRx}, {"xoffHolds", x.xoffHolds},
                                         {"rtsHolds", x.rtsHolds}, {"dtrDrops", x.dtrDrops}, {"breaks", x.breaks},
                                         {"breaksReported", x.breaksReported}}},
                            {"errors", {{"whileMoving", kinds(x.trafficErrors)}, {"afterBreaks", kinds(x.breakErrors)}}}};
    };
    j["soak"] = totals(t);
    j["soak"]["seed"] = k.seed;
    j["soak"]["settingsUsed"] = k.settingsUsed;
    for (const auto& [name, p] : k.pairs) j["soak"]["pairs"][name] = totals(p);
    j["soak"]["findings"] = k.failures;
  }
  return j.dump(2);
}

}  // namespace qxsim
