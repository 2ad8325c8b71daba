#include "bridge_cmd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/board/cable.h"
#include "sim/bridge/bridge.h"

namespace qxsim {

using namespace qx::sim;

Scenario BridgeScenario(const BridgeOptions& b) {
  if (b.scenario) return LoadScenario(*b.scenario);
  Scenario s;
  s.name = "bridge";
  s.boards = {BoardSpec{"pci0", "XR17C154", 0x60027C3A, 1, 11, 10, 0},
              BoardSpec{"pcie0", "XR17C152", 0x60027C3A, 1, 11, 11, 0}};
  s.cables = {CableSpec{"null-modem", {"COM3", "COM4"}, 0, {}, {}, {}, 0},
              CableSpec{"null-modem", {"COM5", "COM6"}, 0, {}, {}, {}, 0},
              CableSpec{"loopback", {"COM7"}, 0, {}, {}, {}, 0},
              CableSpec{"loopback", {"COM8"}, 0, {}, {}, {}, 0}};
  return s;
}

int RunBridge(const BridgeOptions& b, const RunOptions& o) {
  const Scenario s = BridgeScenario(b);
  // Signals are taken synchronously by the bridge; block them before anything
  // else could start a thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // A reader of the log that goes away (qxsim bridge | head) must not end the
  // bridge before it has taken its links away; the log then goes nowhere.
  signal(SIGPIPE, SIG_IGN);

  Machine machine(DescribeMachine(s, o));
  machine.boot();
  win9x::CurrentPlatform current(machine.platform());
  // No open-and-close probe: the bridge opens the ports itself.
  const auto ports = machine.ports(false);

  Wiring wiring(machine, s, ports);
  for (std::size_t i = 0; i < s.cables.size(); ++i)
    if (s.cables[i].bitErrorRate > 0) wiring.cable(i).setBitErrorRate(s.cables[i].bitErrorRate);
  // What belongs to a run is said, not silently dropped: the bridge's traffic
  // comes from its clients, and its cables stay plugged.
  std::vector<std::string> unused;
  if (!s.streams.empty()) unused.push_back("[[stream]]");
  if (!s.events.empty()) unused.push_back("[[event]]");
  if (s.soak) unused.push_back("[soak]");
  if (!s.check.errors.empty()) unused.push_back("[check] errors");
  if (std::any_of(s.cables.begin(), s.cables.end(), [](const CableSpec& c) { return !c.breaks.empty(); }))
    unused.push_back("[[cable.break]]");
  if (std::any_of(s.cables.begin(), s.cables.end(), [](const CableSpec& c) { return c.unplugAtMs || c.replugAtMs; }))
    unused.push_back("unplug_at_ms / replug_at_ms");
  if (!unused.empty())
    std::fprintf(stderr, "qxsim bridge: %s: not used by the bridge (they are for 'qxsim run'): %s\n", s.file.c_str(),
                 fmt::format("{}", fmt::join(unused, ", ")).c_str());
  const std::vector<std::string> names = wiring.names();

  bridge::Options opt;
  // A scenario's [ports] tables are where its ports start; clients change
  // them from there.
  for (const auto& [com, plan] : s.ports) {
    wiring.connector(com, plan.line);  // a port no board has is refused, naming the line
    if (plan.flow == qxsim::Flow::EtxAck || plan.flow == qxsim::Flow::EnqAck)
      throw ScenarioError(fmt::format("{}:{}: the bridge cannot start {} with {} flow control: neither a pty nor RFC 2217 can set or turn off that protocol, so its clients could not use the port",
                                      s.file, plan.line, com, plan.flowText()));
    opt.portStates[com] = PortDcb(plan);
  }
  if (b.dir) opt.dir = *b.dir;
  if (b.rfc2217Base) opt.rfc2217BasePort = *b.rfc2217Base;
  if (b.fast) opt.pace = bridge::Options::Pace::Fast;
  opt.log = [](const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); };
  {
    bridge::Bridge bridge(machine.platform(), names, opt);
    std::printf("bridge running %s; Ctrl-C ends it\n",
                b.fast ? "as fast as it can while data moves (real time while idle)" : "in real time");
    std::fflush(stdout);
    bridge.runUntilSignal();  // the bridge logs which signal
  }  // the ports are closed
  if (std::string why; !machine.shutdown(&why)) {
    std::fprintf(stderr, "qxsim bridge: the registry could not be saved: %s\n", why.c_str());
    return 2;
  }
  return 0;
}

}  // namespace qxsim
