// qxsim bridge: the simulated PC's COM ports for real Linux programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runner.h"

namespace qxsim {

struct BridgeOptions {
  std::optional<std::string> dir;            // pseudo-terminals, DIR/COMn -> /dev/pts/N
  std::optional<std::uint16_t> rfc2217Base;  // telnet COM-PORT-OPTION servers on 127.0.0.1
  std::optional<std::string> scenario;       // machine and cables; default: the standard machine
  // Virtual time runs as fast as the host can while data moves (and follows
  // the wall clock while the ports are idle) instead of in real time.
  bool fast = false;
};

// The machine and cables the bridge serves: the scenario's, or the standard
// machine with the cables below.
Scenario BridgeScenario(const BridgeOptions& b);

// Boots, plugs the cables and serves the ports until SIGINT, SIGTERM or SIGHUP.
// Without a scenario: COM3<->COM4 and COM5<->COM6 on null-modem cables,
// loopback plugs on COM7 and COM8. Returns the exit status.
int RunBridge(const BridgeOptions& b, const RunOptions& o);

}  // namespace qxsim
