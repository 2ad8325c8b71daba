// Driver cost per byte, from the platform's counters: one open port on a
// two-port board of its own (its own interrupt line), a peer outside the machine
// on the cable that sends back to back at the line rate (receive) or takes what
// arrives (transmit), and a program that keeps up. Between two moments of the
// steady state (an eighth of the bytes through, seven eighths through) it counts
// the register reads and writes the driver made to the board's window (INT0
// included), the interrupts the processor took on the line and the bytes moved.
//
//   qx_bench_driver --direction rx|tx --trigger T|off [--latency-us L] [--baud B]
//                   [--bytes N] [--inf DIR] [--header]
//
// --trigger sets the port's TriggerLevel registry value before the machine that
// moves the data boots (the first boot installs the port, the value is edited as
// a user would edit the driver key, a second machine boots from that registry):
//   rx T: receive level T, transmit level 16 (the INF's)    -> TriggerLevel T/16
//   tx T: transmit level T, receive level 8 (the INF's)     -> TriggerLevel 8/T
//   off:  four zero bytes, as when the value is absent: FIFOs off, one byte per
//         interrupt each way.
// T may exceed the FIFO's 64 bytes (up to 255): the port then programs the
// chip's default trigger (TXTRG 13, RXTRG 51) and the transmit path fills the
// FIFO to its depth.
// Prints one human line and one Markdown row ("| ...") per run; --header prints
// the table head only.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/board/endpoint.h"
#include "sim/comm/comm_port.h"
#include "sim/comm/dcb_flags.h"
#include "sim/comm/transfer.h"
#include "sim/machine/machine.h"

using namespace qx::sim;

namespace {

constexpr int kIrq = 11;
constexpr std::uint32_t kBoardBase = 0xFEBFF000;
constexpr DWORD kQueue = 16384;

MachineDescription Describe(const std::string& infDir, Nanos latency) {
  MachineDescription d;
  d.infDir = infDir;
  d.platform.interruptLatency = latency;
  BoardSlot slot;
  slot.board = {BoardModel::XR17C152, 0x60027C3A, 0x01, kIrq, "pcie0"};
  slot.device = 0x0A;
  slot.base = kBoardBase;
  d.boards = {slot};
  return d;
}

// The first boot installs the port from the INF; its TriggerLevel is then set
// and the registry kept for the machine that moves the data.
void SetTriggerLevel(const MachineDescription& d, const std::uint8_t (&value)[4], const std::string& file) {
  Machine m(d);
  m.boot();
  int ports = 0;
  for (const auto& key : m.registry().keys())
    if (m.registry().get(key, "TriggerLevel")) {
      m.registry().set(key, "TriggerLevel", REG_BINARY, value, sizeof value);
      ++ports;
    }
  if (!ports) throw std::runtime_error("no port has a TriggerLevel value to change");
  m.saveRegistry(file);
}

// The far end of the cable: sends a sequence at the line rate, or checks the one
// that arrives.
class Peer final : public Endpoint {
 public:
  explicit Peer(const comm::Sequence& seq) : seq_(seq) {}
  void attached(EndpointLink* link) override { link_ = link; }
  void received(const RxChar& c) override {
    if (c.data != seq_.at(received_)) ++mismatches_;
    ++received_;
  }
  void send(std::uint64_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint64_t i = 0; i < n; ++i) bytes[i] = seq_.at(i);
    link_->send(bytes);
  }
  std::uint64_t received() const { return received_; }
  std::uint64_t mismatches() const { return mismatches_; }

 private:
  const comm::Sequence& seq_;
  EndpointLink* link_ = nullptr;
  std::uint64_t received_ = 0, mismatches_ = 0;
};

struct Mark {
  Nanos at = 0;
  std::uint64_t reads = 0, writes = 0, interrupts = 0, raised = 0, bytes = 0, wire = 0, overruns = 0;
  bool taken = false;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: qx_bench_driver --direction rx|tx --trigger T|off [--latency-us L] [--baud B] [--bytes N] "
               "[--inf DIR] [--header]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string direction, triggerText, infDir = QX_INF_DIR;
  double latencyUs = 4;
  DWORD baud = 921600;
  std::uint64_t total = 65536;
  for (int i = 1; i < argc; ++i) {
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--direction")) direction = next();
    else if (!std::strcmp(argv[i], "--trigger")) triggerText = next();
    else if (!std::strcmp(argv[i], "--latency-us")) latencyUs = std::stod(next());
    else if (!std::strcmp(argv[i], "--baud")) baud = static_cast<DWORD>(std::stoul(next()));
    else if (!std::strcmp(argv[i], "--bytes")) total = std::stoull(next());
    else if (!std::strcmp(argv[i], "--inf")) infDir = next();
    else if (!std::strcmp(argv[i], "--header")) {
      std::printf("| direction | TriggerLevel tx/rx | latency | reads/byte | writes/byte | accesses/byte | "
                  "interrupts/KiB | bytes/interrupt | line busy | lost |\n");
      std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
      return 0;
    } else Usage();
  }
  const bool rx = direction == "rx";
  if ((!rx && direction != "tx") || triggerText.empty() || total < 1024) Usage();
  const bool off = triggerText == "off";
  const int level = off ? 0 : std::stoi(triggerText);
  if (!off && (level < 1 || level > 255)) Usage();
  // Bytes 0 and 1: transmit and receive level.
  const std::uint8_t value[4] = {static_cast<std::uint8_t>(off ? 0 : rx ? 16 : level),
                                 static_cast<std::uint8_t>(off ? 0 : rx ? level : 8), 0, 0};

  const std::string registryFile = fmt::format("/tmp/qx_bench_driver.{}.registry.json", getpid());
  try {
    MachineDescription d = Describe(infDir, static_cast<Nanos>(latencyUs * 1000 + 0.5));
    SetTriggerLevel(d, value, registryFile);
    d.registryFile = registryFile;
    int status = 0;
    {
      Machine machine(d);
      machine.boot();
      auto& platform = machine.platform();
      win9x::CurrentPlatform current(platform);
      std::string com;
      for (const auto& p : machine.ports(false))
        if (p.board == "pcie0" && p.memLength == 512) com = p.portName;
      if (com.empty()) throw std::runtime_error("the board's first channel has no COM port");

      auto port = comm::CommPort::open(platform, com);
      if (!port || !port->setupComm(kQueue, kQueue)) throw std::runtime_error(com + " could not be opened");
      using namespace comm::win32;
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      dcb.BaudRate = baud;
      dcb.Flags = fBinary | DTR_CONTROL_ENABLE << fDtrControlShift | RTS_CONTROL_ENABLE << fRtsControlShift;
      dcb.ByteSize = 8;
      dcb.Parity = NOPARITY;
      dcb.StopBits = ONESTOPBIT;
      dcb.XonLim = kQueue / 4;
      dcb.XoffLim = kQueue / 4;
      dcb.XonChar = 0x11;
      dcb.XoffChar = 0x13;
      if (!port->setCommState(dcb)) throw std::runtime_error(com + " refused 8N1");

      const comm::Sequence seq(7, {});
      Peer peer(seq);
      UartChannel& channel = machine.board(0).channel(0);
      EndpointCable cable(platform.scheduler(), machine.board(0).connector(0), peer);
      platform.advanceBy(20 * kMilli);
      port->purgeComm(comm::PURGE_RXCLEAR | comm::PURGE_TXCLEAR);
      port->clearCommError();

      // The program: reads what arrives (CN_RECEIVE at a quarter of the queue, and
      // every 50 ms), writes when there is room (CN_TRANSMIT at half the queue).
      bool readDue = false, writeDue = !rx;
      port->onNotify = [&](DWORD code, DWORD) {
        if (code == CN_RECEIVE) readDue = true;
        if (code == CN_TRANSMIT) writeDue = true;
      };
      if (rx) port->setReadThreshold(kQueue / 4);
      else port->setWriteThreshold(kQueue / 2);
      std::function<void()> poll = [&] {
        readDue = true;
        platform.wake();
        platform.scheduler().after(50 * kMilli, poll);
      };
      if (rx) platform.scheduler().after(50 * kMilli, poll);

      std::uint64_t read = 0, written = 0, mismatches = 0, readFailures = 0;
      std::vector<std::uint8_t> buf(4096);
      if (rx) peer.send(total);
      Mark from, to;
      auto take = [&](Mark& m) {
        const auto a = platform.mmio().windowAccesses(kBoardBase);
        const auto& k = channel.counters();
        m = {platform.now(), a.reads, a.writes, platform.vpicd().counters(kIrq).delivered, k.interrupts,
             rx ? read + port->handle()->QInCount : k.bytesSent, rx ? k.bytesReceived : k.bytesSent, k.overruns, true};
      };
      const Nanos limit = platform.now() + static_cast<Nanos>(total * 20.0 / baud * 1e9) + kSecond;
      auto moved = [&] { return rx ? channel.counters().bytesReceived : channel.counters().bytesSent; };
      while ((rx ? read : peer.received()) < total && platform.now() < limit) {
        if (readDue) {
          readDue = false;
          for (;;) {
            const DWORD n = port->readNow(buf);
            if (port->readFailed()) {
              ++readFailures;
              port->clearCommError();
            }
            for (DWORD i = 0; i < n; ++i)
              if (buf[i] != seq.at(read + i)) ++mismatches;
            read += n;
            if (n < buf.size()) break;
          }
        }
        if (writeDue && written < total) {
          writeDue = false;
          for (;;) {
            const auto n = static_cast<DWORD>(std::min<std::uint64_t>(buf.size(), total - written));
            if (!n) break;
            for (DWORD i = 0; i < n; ++i) buf[i] = seq.at(written + i);
            const DWORD w = port->writeNow({buf.data(), n});
            written += w;
            if (w < n) break;
          }
        }
        if (!from.taken && moved() >= total / 8) take(from);
        if (!to.taken && moved() >= total - total / 8) {
          take(to);
          // The writer still had data to hand over, or the transmit queue still
          // held some: the window did not reach the drain.
          if (!rx && port->handle()->QOutCount == 0) status = 1;
        }
        if (!platform.waitForWork(limit)) break;
      }
      if (!from.taken || !to.taken) throw std::runtime_error("the traffic stopped before the window closed");

      const double bytes = static_cast<double>(to.bytes - from.bytes);
      const double seconds = (to.at - from.at) / 1e9;
      const double reads = (to.reads - from.reads) / bytes, writes = (to.writes - from.writes) / bytes;
      const double perKiB = (to.interrupts - from.interrupts) * 1024.0 / bytes;
      const double charsPerSecond = baud / 10.0;
      const double busy = (to.wire - from.wire) / seconds / charsPerSecond;
      const std::uint64_t lost = rx ? to.overruns - from.overruns : 0;
      const std::uint64_t wrong = rx ? mismatches : peer.mismatches();
      const std::string label = off ? "off (00 00)" : rx ? fmt::format("16/{}", level) : fmt::format("{}/8", level);
      std::printf("%s TriggerLevel %-11s latency %5.1f us: %.3f reads + %.3f writes = %.3f register accesses per %s byte, "
                  "%.2f interrupts/KiB (%.2f bytes per interrupt; %.2f raised by the channel/KiB), line %.2f %% busy, "
                  "%llu lost, %llu wrong\n",
                  rx ? "rx" : "tx", label.c_str(), latencyUs, reads, writes, reads + writes,
                  rx ? "received" : "sent", perKiB, perKiB > 0 ? 1024 / perKiB : 0.0,
                  (to.raised - from.raised) * 1024.0 / bytes, 100 * busy, static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(wrong));
      std::printf("| %s | %s | %g µs | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f %% | %llu |\n", rx ? "receive" : "transmit",
                  label.c_str(), latencyUs, reads, writes, reads + writes, perKiB, perKiB > 0 ? 1024 / perKiB : 0.0,
                  100 * busy, static_cast<unsigned long long>(lost));
      // Lost or wrong bytes are a finding of the run (the FIFO-less port at a
      // slow latency overruns), not a failure of the measurement; a window that
      // reached the drain is.
      (void)readFailures;
      port->onNotify = nullptr;
      port.reset();
    }
    std::remove(registryFile.c_str());
    return status;
  } catch (const std::exception& e) {
    std::remove(registryFile.c_str());
    std::fprintf(stderr, "qx_bench_driver: %s\n", e.what());
    return 2;
  }
}
