// The bridge as qxsim runs it (`qxsim bridge`), with the choice of pace on the
// command line, for the benchmark:
//
//   qx_bridge_host [--fast] --dir DIR [scenario]
//       runs the same code as the qxsim subcommand (apps/qxsim/bridge_cmd.cpp)
//       until SIGINT or SIGTERM;
//   qx_bridge_host --machine-time [BAUD]
//       boots the same machine and prints the virtual time one byte takes from
//       a write on COM3 to COM4's receive queue across the null-modem cable, and
//       from COM7 back to itself through the loopback plug: what the line, the
//       chip and the drivers need, before any host overhead.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge_cmd.h"
#include "sim/bridge/line_settings.h"
#include "sim/comm/comm_port.h"
#include "sim/machine/machine.h"

namespace {

using namespace qx::sim;

// Runs the machine event by event until `to` has a byte in its receive queue;
// returns the virtual time from the write in microseconds. Looking at the
// queue's count costs the machine nothing, unlike a read through the driver.
double OneByte(win9x::Platform& pc, comm::CommPort& from, comm::CommPort& to) {
  pc.advanceBy(10 * kMilli);  // quiet line
  const std::uint8_t byte = 0x5A;
  const Nanos start = pc.now();
  if (from.writeNow({&byte, 1}) != 1) throw std::runtime_error(from.name() + " took no byte");
  while (to.handle()->QInCount == 0) {
    std::optional<Nanos> next = pc.scheduler().nextDue();
    if (pc.cpu().interruptsEnabled())
      if (const auto irq = pc.vpicd().nextDue(); irq && (!next || *irq < *next)) next = irq;
    if (!next || pc.now() - start > kSecond) throw std::runtime_error("the byte never reached " + to.name());
    pc.advanceTo(std::max(*next, pc.now()));
  }
  const double us = static_cast<double>(pc.now() - start) / 1000.0;
  std::uint8_t back = 0;
  to.readNow({&back, 1});
  return us;
}

int MachineTime(DWORD baud, const qxsim::RunOptions& o) {
  const qxsim::Scenario s = qxsim::BridgeScenario({});
  Machine machine(qxsim::DescribeMachine(s, o));
  machine.boot();
  win9x::CurrentPlatform current(machine.platform());
  const auto ports = machine.ports(false);
  qxsim::Wiring wiring(machine, s, ports);
  DCB line = bridge::defaultLineSettings();
  line.BaudRate = baud;
  auto open = [&](const char* name) {
    auto p = comm::CommPort::open(machine.platform(), name);
    if (!p || !p->setupComm(16384, 16384) || !p->setCommState(line))
      throw std::runtime_error(std::string(name) + " does not open at the rate");
    return p;
  };
  auto com3 = open("COM3"), com4 = open("COM4"), com7 = open("COM7");
  auto& pc = machine.platform();
  const double there = OneByte(pc, *com3, *com4), back = OneByte(pc, *com4, *com3), loop = OneByte(pc, *com7, *com7);
  std::printf("mode=machine baud=%lu cable_rtt_us=%.2f loop_us=%.2f\n", static_cast<unsigned long>(baud), there + back,
              loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qxsim::BridgeOptions b;
  qxsim::RunOptions o;
  o.infDir = QX_SOURCE_DIR "/inf";
  if (argc >= 2 && !std::strcmp(argv[1], "--machine-time")) {
    try {
      return MachineTime(argc >= 3 ? static_cast<DWORD>(std::stoul(argv[2])) : 921600, o);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qx_bridge_host: %s\n", e.what());
      return 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--fast")) {
      b.fast = true;
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      b.dir = argv[++i];
    } else if (argv[i][0] != '-' && !b.scenario) {
      b.scenario = argv[i];
    } else {
      std::fprintf(stderr, "usage: qx_bridge_host [--fast] --dir DIR [scenario] | --machine-time [BAUD]\n");
      return 2;
    }
  }
  if (!b.dir) {
    std::fprintf(stderr, "qx_bridge_host: give --dir DIR\n");
    return 2;
  }
  return qxsim::RunBridge(b, o);
}
