// The soak: a long, seeded random workload over null-modem pairs that must
// lose and corrupt nothing while flow control is on. See SoakSpec for what it
// varies; every byte is accounted as delivered intact, corrupted, lost, or
// discarded by a purge the workload asked for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "sim/comm/comm_port.h"
#include "sim/win9x/platform.h"

namespace qxsim {

struct SoakTotals {
  std::uint64_t segments = 0;
  std::uint64_t written = 0;     // payload the writers handed to the driver
  std::uint64_t delivered = 0;   // arrived intact and in order
  std::uint64_t corrupted = 0;   // arrived wrong, or arrived and was never sent
  std::uint64_t lost = 0;        // sent and never arrived, with no purge to explain it
  std::uint64_t discarded = 0;   // thrown away by the purges the workload asked for
  std::uint64_t breakChars = 0;  // characters the receivers got during breaks
  std::uint64_t purgesTx = 0, purgesRx = 0, xoffHolds = 0, rtsHolds = 0, dtrDrops = 0;
  std::uint64_t breaks = 0, breaksReported = 0;
  std::uint64_t stalls = 0;
  // The longest a purge or escape call took in virtual time: the call lets in
  // pending interrupt handling first, which under load holds the CPU.
  qx::sim::Nanos longestCall = 0;
  // How often a ClearCommError found each CE_ bit (index = bit number): while
  // data moved, and right after the workload's own breaks.
  std::array<std::uint64_t, 16> trafficErrors{}, breakErrors{};
  void add(const SoakTotals& o);
};

struct SoakPortTotals {
  std::uint64_t sent = 0, received = 0, delivered = 0, corrupted = 0, lost = 0, discarded = 0;
  std::uint32_t errors = 0;  // CE_ bits seen
};

struct SoakReport {
  std::uint64_t seed = 0;
  SoakTotals total;
  std::vector<std::pair<std::string, SoakTotals>> pairs;  // "COM3-COM4"
  std::map<std::string, SoakPortTotals> ports;
  std::map<std::string, std::uint64_t> settingsUsed;  // "921600 8N1 rts-cts" -> segments
  std::vector<std::string> failures;
  bool timedOut = false;
};

struct SoakRunOptions {
  qx::sim::Nanos limit = 0;
  std::function<void()> onStep;  // runs in the loop's ordinary context after every machine step
  std::function<void(const SoakTotals&, std::uint64_t target)> progress;
  std::uint32_t progressEveryMs = 1000;
  std::function<void(const std::string&)> finding;  // each finding as it is made
  // Characters a port's UART has taken off the wire so far.
  std::function<std::uint64_t(const std::string& com)> wireReceived;
};

// Runs the workload on open ports until every pair has written its share.
SoakReport RunSoak(qx::sim::win9x::Platform& platform, const SoakSpec& soak, std::uint64_t seed,
                   const std::map<std::string, qx::sim::comm::CommPort*>& ports, const SoakRunOptions& options);

// "CE_FRAME:1 CE_BREAK:3", in bit order; "-" when none.
std::string ErrorCountsText(const std::array<std::uint64_t, 16>& counts);
// "CE_BREAK" for bit 4.
const char* CommErrorName(unsigned bit);

}  // namespace qxsim
