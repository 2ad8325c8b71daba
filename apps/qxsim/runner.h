// Runs a scenario on a simulated PC: boot, cables and faults, port settings,
// verified traffic with timed actions, and the report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "soak.h"
#include "sim/board/cable.h"
#include "sim/comm/comm_port.h"
#include "sim/comm/transfer.h"
#include "sim/machine/machine.h"

namespace qxsim {

struct RunOptions {
  std::string infDir;
  std::optional<std::string> registryFile;
  std::optional<std::string> traceFile;
  double traceFromMs = 0, traceToMs = 100;
  bool progress = true;   // a progress line on stderr while traffic runs
  bool bootLog = true;    // the boot log before the traffic
};

struct PortReport {
  std::string name;
  std::string settings;    // "921600 8N1 rts-cts"
  std::uint64_t sent = 0, received = 0, verified = 0, mismatched = 0;
  std::uint64_t lost = 0, discarded = 0;  // of the traffic into the port
  std::uint32_t errors = 0;  // CE_ bits seen on the port
  std::uint64_t registerAccesses = 0;
  std::uint64_t interrupts = 0;  // times the channel raised its interrupt
  std::uint64_t wireSent = 0, wireReceived = 0, fifoOverruns = 0;  // as the UART counted them
  double utilisation = 0;   // received payload over what the line could carry
};

struct StreamReport {
  std::string from, to;
  std::uint64_t bytes = 0, written = 0, read = 0, verified = 0, mismatches = 0;
  std::uint64_t lost = 0, discarded = 0;
  std::uint64_t inFlight = 0;  // on the way when the time limit stopped the run
  std::uint64_t unsent = 0;    // never written: the run ended first
  double seconds = 0;  // virtual time from start to its last byte
  std::string head;    // the first bytes of the stream in hex, to compare with a wire trace
};

struct Report {
  std::string scenario;
  bool passed = false;
  bool allVerified = true;  // the scenario asked for every byte
  std::vector<std::string> failures;
  double simulatedSeconds = 0, hostSeconds = 0;
  std::vector<PortReport> ports;
  std::vector<StreamReport> streams;
  std::uint64_t interrupts = 0, eois = 0, unclaimed = 0;
  std::optional<SoakReport> soak;
};

// Turns a scenario into the machine it describes.
qx::sim::MachineDescription DescribeMachine(const Scenario& s, const RunOptions& o);

// The booted machine's COM ports on their boards' connectors, and the
// scenario's cables plugged into them (without their timed faults).
class Wiring {
 public:
  Wiring(qx::sim::Machine& machine, const Scenario& s, const std::vector<qx::sim::PortInfo>& ports);
  // The connector of a COM port; a port no board has is refused naming the line.
  qx::sim::Connector& connector(const std::string& com, int line) const;
  bool has(const std::string& com) const { return connectors_.contains(com); }
  std::vector<std::string> names() const;
  qx::sim::Cable& cable(std::size_t i) { return *cables_.at(i); }
  void unplugAll() { cables_.clear(); }

 private:
  const Scenario& s_;
  std::map<std::string, qx::sim::Connector*> connectors_;
  std::vector<std::unique_ptr<qx::sim::Cable>> cables_;
};
Report RunScenario(const Scenario& s, const RunOptions& o);
// The Win32 line settings of `p` (the acknowledge protocols exist only in the
// ring-0 settings, which ApplySettings adds).
DCB PortDcb(const PortSpec& p);
// Queues, line settings and timeouts of `p` on an open port; false with the reason.
bool ApplySettings(qx::sim::comm::CommPort& port, const PortSpec& p, std::string& why);
// The bytes a stream between ports with these settings may carry.
qx::sim::comm::Alphabet AlphabetFor(const PortSpec& a, const PortSpec& b);
// The verified stream the scenario's i-th [[stream]] item describes.
qx::sim::comm::StreamSpec StreamPlan(const Scenario& s, std::size_t i);
double BitsPerChar(const PortSpec& p);
std::string FormatReport(const Report& r);
std::string ReportJson(const Report& r);
std::string ErrorNames(std::uint32_t ce);

}  // namespace qxsim
