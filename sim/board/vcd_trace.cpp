#include "sim/board/vcd_trace.h"

#include <algorithm>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "sim/board/board.h"

namespace qx::sim {

VcdTrace::VcdTrace(Scheduler& sched, Nanos from, Nanos to) : sched_(sched), from_(from), to_(to) {
  if (to <= from) throw std::invalid_argument("VcdTrace: empty window");
}

VcdTrace::~VcdTrace() {
  for (auto& s : signals_) s.line->release(from_);
}

void VcdTrace::add(std::string name, Waveform& line) {
  for (char& ch : name)
    if (ch == ' ' || ch == '.') ch = '_';
  line.retain(from_);
  signals_.push_back(Signal{std::move(name), &line});
}

void VcdTrace::addConnector(const std::string& prefix, Connector& c) {
  for (int p = 0; p < kPinCount; ++p) add(prefix + "_" + pinName(static_cast<Pin>(p)), c.pin(static_cast<Pin>(p)));
}

void VcdTrace::addBoard(Board& board) {
  for (int n = 0; n < board.channelCount(); ++n) addConnector(board.connector(n).name(), board.connector(n));
  add(board.name() + "_irq", board.interruptLine());
}

static std::string identifier(std::size_t i) {
  std::string id;
  do {
    id.push_back(static_cast<char>('!' + i % 94));
    i /= 94;
  } while (i);
  return id;
}

void VcdTrace::write(std::ostream& out) const {
  // A run that stops before the window opens leaves it empty; times are unsigned
  // and must not run backwards from its start.
  const Nanos end = std::max(from_, std::min(to_, sched_.now()));
  out << "$comment window " << from_ << " ns to " << end << " ns of virtual time $end\n";
  out << "$timescale 1 ns $end\n";
  out << "$scope module serial $end\n";
  for (std::size_t i = 0; i < signals_.size(); ++i)
    out << "$var wire 1 " << identifier(i) << ' ' << signals_[i].name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n";

  struct Change {
    Nanos t;
    std::size_t signal;
    bool level;
  };
  std::vector<Change> changes;
  std::vector<bool> initial(signals_.size());
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    bool first = true;
    signals_[i].line->edges(from_, end, [&](Nanos t, bool level) {
      if (first)
        initial[i] = level;
      else
        changes.push_back(Change{t - from_, i, level});
      first = false;
    });
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.t < b.t; });

  out << "#0\n$dumpvars\n";
  for (std::size_t i = 0; i < signals_.size(); ++i) out << (initial[i] ? '1' : '0') << identifier(i) << '\n';
  out << "$end\n";
  Nanos last = 0;
  for (const Change& c : changes) {
    if (c.t != last) {
      out << '#' << c.t << '\n';
      last = c.t;
    }
    out << (c.level ? '1' : '0') << identifier(c.signal) << '\n';
  }
  if (end - from_ != last) out << '#' << (end - from_) << '\n';
}

void VcdTrace::writeFile(const std::string& path) const {
  std::ofstream f(path);
  if (!f) throw std::runtime_error("cannot write trace " + path);
  write(f);
  // A full disk or a file-size limit shows only when the buffer goes out.
  f.close();
  if (!f) throw std::runtime_error("cannot write trace " + path + ": the file is incomplete");
}

}  // namespace qx::sim
