// Connectors, the cables between them and the faults a cable can inject.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/wire.h"
#include "sim/core/scheduler.h"

namespace qx::sim {

// RS-232 signals of one channel's connector. TX and RX carry line levels
// (true = mark, the idle level); the modem lines carry "asserted".
enum class Pin : std::uint8_t { TX, RX, RTS, CTS, DTR, DSR, DCD, RI };
constexpr int kPinCount = 8;
const char* pinName(Pin p);  // "tx", "rx", "rts", ...
constexpr bool isInput(Pin p) { return p == Pin::RX || p == Pin::CTS || p == Pin::DSR || p == Pin::DCD || p == Pin::RI; }

// Raised when cables are wired in a way no real cable could be.
class WiringError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Cable;

// The connector of one UART channel. The channel drives TX, RTS and DTR; whatever is
// plugged in drives RX, CTS, DSR, DCD and RI. With nothing plugged in, RX idles at
// mark and the modem inputs are deasserted.
class Connector {
 public:
  explicit Connector(std::string name);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const std::string& name() const { return name_; }
  Waveform& pin(Pin p) { return pins_[static_cast<int>(p)]; }
  const Waveform& pin(Pin p) const { return pins_[static_cast<int>(p)]; }
  bool level(Pin p, Nanos t) const { return pin(p).levelAt(t); }
  Cable* cable() const { return cable_; }

  // The line format the device behind the connector uses, for far ends that simply
  // follow it (a pseudo-terminal has no baud rate of its own).
  void setFormatSource(std::function<LineFormat()> fn) { format_ = std::move(fn); }
  LineFormat deviceFormat() const { return format_ ? format_() : LineFormat{}; }
  // The device tells whoever follows its format that it changed.
  void setFormatListener(std::function<void()> fn) { formatListener_ = std::move(fn); }
  void formatChanged() const {
    if (formatListener_) formatListener_();
  }

 private:
  friend class Cable;
  void idleInputs(Nanos now);

  std::string name_;
  std::array<Waveform, kPinCount> pins_;
  Cable* cable_ = nullptr;
  std::function<LineFormat()> format_;
  std::function<void()> formatListener_;
};

// A cable joins connectors. It owns the wiring between them and injects faults,
// seeded and reproducible. Destroying a cable unplugs it; a connector can be in one
// cable at a time. Fault times are absolute virtual times.
class Cable {
 public:
  virtual ~Cable();
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

  // Each transmitted data, parity or stop bit is inverted with this probability;
  // without `stopBits` only data and parity bits are hit (no framing errors).
  void setBitErrorRate(double ber, bool stopBits = true);
  std::uint64_t bitErrorsInjected() const { return bitErrors_; }
  // Holds the RX input of end `end` at space for `length` from `at` on; the sender's
  // characters in that time are lost. Breaks may overlap: the input stays at space
  // until the last of them ends.
  void injectBreak(int end, Nanos at, Nanos length);
  // Forces an input modem line of end `end` at `at`; the far side's next change of
  // that line overrides it again.
  void setModemInput(int end, Pin pin, bool asserted, Nanos at);
  // Toggles an input modem line of end `end` at random times (exponential gaps with
  // the given mean) until stopRandomModemChanges().
  void randomModemChanges(int end, Pin pin, Nanos meanInterval);
  void stopRandomModemChanges() { ++randomGeneration_; }
  // Pulling the plug: every input of every end goes idle; putting it back restores
  // what the far side drives, or the space of a break that still lasts (a character
  // in flight is lost).
  void unplug();
  void replug();
  bool plugged() const { return plugged_; }

  Connector* end(int i) const { return i >= 0 && i < static_cast<int>(ends_.size()) ? ends_[i] : nullptr; }

 protected:
  Cable(Scheduler& sched, std::uint64_t seed);
  // Claims a connector for this cable; refuses one that is already in a cable.
  int plug(Connector& c);
  void linkData(Waveform& src, Waveform& dst, int dstEnd);
  void linkModem(Waveform& src, std::vector<Waveform*> dst, int dstEnd);
  // Releases every connector; the cable does nothing afterwards.
  void detachAll();
  Scheduler& sched() { return sched_; }
  std::function<void()> guarded(std::function<void()> fn);

 private:
  friend class Connector;
  struct DataLink {
    Waveform* src;
    Waveform* dst;
    int end;
    int breaks = 0;  // injected breaks holding dst at space now (they may overlap)
  };
  struct ModemLink {
    Waveform* src;
    std::vector<Waveform*> dst;
    int end;
  };
  // Lets l's source line write its far line itself while the writes pass
  // unchanged (plugged, no break on it, no bit errors), else through forward().
  // Asked whenever one of those changes.
  void relink(DataLink& l);
  void relinkAll() {
    for (auto& l : data_) relink(*l);
  }
  void forward(DataLink& l, const Segment& s);
  // Out of line: the usual forward has no copy to keep.
  [[gnu::noinline]] void forwardWithBitErrors(DataLink& l, Segment s);
  Waveform& inputOf(int end, Pin pin, const char* what);

  Scheduler& sched_;
  std::mt19937_64 rng_;
  double ber_ = 0.0;
  bool berStopBits_ = true;
  std::uint64_t bitErrors_ = 0;
  bool plugged_ = true;
  std::uint64_t randomGeneration_ = 0;
  std::vector<Connector*> ends_;
  std::vector<std::unique_ptr<DataLink>> data_;
  std::vector<std::unique_ptr<ModemLink>> modem_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// TX↔RX crossed, RTS→CTS, DTR→DSR+DCD in both directions.
class NullModemCable final : public Cable {
 public:
  NullModemCable(Scheduler& sched, Connector& a, Connector& b, std::uint64_t seed = 1);
  ~NullModemCable() override { detachAll(); }
};

// A plug on one connector: TX→RX, RTS→CTS, DTR→DSR+DCD.
class LoopbackPlug final : public Cable {
 public:
  LoopbackPlug(Scheduler& sched, Connector& a, std::uint64_t seed = 1);
  ~LoopbackPlug() override { detachAll(); }
};

}  // namespace qx::sim
