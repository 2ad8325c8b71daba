// Records serial lines as a Value Change Dump for GTKWave, PulseView and sigrok's
// UART decoder: 1-bit wires only, 1 ns timescale, times relative to the start of the
// recorded window.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/board/cable.h"
#include "sim/board/wire.h"
#include "sim/core/scheduler.h"

namespace qx::sim {

class Board;

// Create the trace before its window starts; it keeps the lines' history from then
// on, and must be written and destroyed before the boards and cables it watches.
class VcdTrace {
 public:
  VcdTrace(Scheduler& sched, Nanos from, Nanos to);
  ~VcdTrace();
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  void add(std::string name, Waveform& line);
  // <prefix>_tx, _rx, _rts, _cts, _dtr, _dsr, _dcd, _ri
  void addConnector(const std::string& prefix, Connector& c);
  // Every channel's connector as <board>_ch<n>_<pin>, and <board>_irq.
  void addBoard(Board& board);

  // The window up to min(to, now) (empty before the window opens), expanded to
  // bit-level edges.
  void write(std::ostream& out) const;
  void writeFile(const std::string& path) const;

 private:
  struct Signal {
    std::string name;
    Waveform* line;
  };
  Scheduler& sched_;
  Nanos from_;
  Nanos to_;
  std::vector<Signal> signals_;
};

}  // namespace qx::sim
