// The far end of a cable outside the simulated machine: a pseudo-terminal, a
// socket, a file or a scripted peer. An endpoint deals in characters and modem
// lines; the endpoint cable turns them into timed frames on the wire and back.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/cable.h"
#include "sim/board/wire.h"

namespace qx::sim {

// What an endpoint can do to the wire. Valid between attached(link) and
// attached(nullptr).
class EndpointLink {
 public:
  virtual ~EndpointLink() = default;
  // Queued and sent back to back at the line rate, one character per event.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
  // Holds the board's RX at space for `length` once the queued characters are out.
  virtual void sendBreak(Nanos length) = 0;
  // Drives one of the board connector's modem inputs (CTS, DSR, DCD, RI).
  virtual void setInput(Pin pin, bool asserted) = 0;
  // The board's RTS or DTR as the connector carries it.
  virtual bool output(Pin pin) const = 0;
  virtual std::size_t queued() const = 0;
  // How long the transmitter has waited, in all, with characters queued that the
  // endpoint was not clear to send (Endpoint::clearToSend).
  virtual Nanos heldFor() const = 0;
  virtual LineFormat format() const = 0;
  virtual Scheduler& scheduler() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void attached(EndpointLink* link) = 0;
  // A character the endpoint's receiver assembled from the board's TX.
  virtual void received(const RxChar& c) = 0;
  virtual void outputsChanged(bool /*rts*/, bool /*dtr*/) {}
  // Whether the transmitter may start the next queued character now. A character
  // already on the wire always finishes; the cable asks again whenever the board's
  // RTS or DTR changes.
  virtual bool clearToSend() const { return true; }
};

// Joins a channel's connector to an endpoint, which must outlive the cable. The
// endpoint's receiver and transmitter use `format`, or follow the channel's own
// settings when none is given (then they always agree with it, as a pseudo-terminal
// would). Fault end 0 is the channel's connector, end 1 the endpoint's side.
class EndpointCable final : public Cable, private EndpointLink {
 public:
  EndpointCable(Scheduler& sched, Connector& board, Endpoint& endpoint,
                std::optional<LineFormat> format = std::nullopt, std::uint64_t seed = 1);
  ~EndpointCable() override;

 private:
  void send(std::span<const std::uint8_t> bytes) override;
  void sendBreak(Nanos length) override;
  void setInput(Pin pin, bool asserted) override;
  bool output(Pin pin) const override;
  std::size_t queued() const override { return queue_.size(); }
  Nanos heldFor() const override;
  LineFormat format() const override;
  Scheduler& scheduler() override { return sched(); }
  void startNext();

  Connector& board_;
  Endpoint& endpoint_;
  std::optional<LineFormat> format_;
  Waveform& farInput(Pin pin);

  Waveform farTx_{true};   // the endpoint's transmitter, towards the board's RX
  Waveform farRx_{true};   // the board's TX as it arrives at the endpoint
  Waveform farRts_{false};
  Waveform farDtr_{false};
  Waveform farCts_{false};
  Waveform farDsr_{false};
  Waveform farDcd_{false};
  Waveform farRi_{false};
  FrameReceiver receiver_;
  struct Item {
    std::uint8_t byte;
    Nanos breakLength;  // nonzero: a break instead of a character
  };
  std::deque<Item> queue_;
  Scheduler::EventId txEvent_ = 0;
  bool held_ = false;  // the next item waits for the endpoint's clearance since heldSince_
  Nanos heldSince_ = 0;
  Nanos heldTotal_ = 0;
};

// A peer for tests and scenarios: records what arrives, sends what it is told, drives
// the board's modem inputs, and can stop reading — then its input fills up and it
// holds the board off with its handshake line or XOFF, and loses what still comes.
// With `obeyRts` its transmitter works like a UART with automatic CTS flow control
// wired to the board's RTS: no character (nor a queued break) starts while RTS is
// down, the one already under way finishes, and sending goes on when RTS comes up.
class ScriptedPeer final : public Endpoint {
 public:
  enum class Flow { None, Hardware, XonXoff };
  struct Options {
    bool ready = true;  // asserts CTS, DSR and DCD when attached
    Flow flow = Flow::None;
    std::size_t capacity = std::numeric_limits<std::size_t>::max();  // unread characters it can hold
    std::size_t holdAt = std::numeric_limits<std::size_t>::max();    // unread count at which it holds off
    std::uint8_t xon = 0x11;
    std::uint8_t xoff = 0x13;
    bool obeyRts = false;  // transmit only while the board asserts RTS
  };

  ScriptedPeer() : ScriptedPeer(Options{}) {}
  explicit ScriptedPeer(Options options) : options_(options) {}

  // Everything the peer accepted, with status and time.
  const std::vector<RxChar>& received() const { return received_; }
  std::vector<std::uint8_t> bytes() const;
  std::string text() const;
  std::uint64_t lost() const { return lost_; }

  void send(std::string_view s);
  void send(std::span<const std::uint8_t> bytes);
  void sendBreak(Nanos length);
  void setInput(Pin pin, bool asserted);
  bool boardOutput(Pin pin) const;
  bool linked() const { return link_ != nullptr; }
  // Characters and breaks handed to send() that have not started yet.
  std::size_t queued() const;
  // Time spent, in all, with something to send while the board's RTS held it back.
  Nanos heldFor() const;

  void stopReading();
  void resumeReading();
  std::size_t unread() const { return unread_; }

  // Called for every accepted character, e.g. to answer it.
  std::function<void(ScriptedPeer&, const RxChar&)> onReceive;

 private:
  void attached(EndpointLink* link) override;
  void received(const RxChar& c) override;
  bool clearToSend() const override;
  EndpointLink& link(const char* what) const;

  Options options_;
  EndpointLink* link_ = nullptr;
  std::vector<RxChar> received_;
  std::uint64_t lost_ = 0;
  bool reading_ = true;
  bool holding_ = false;
  std::size_t unread_ = 0;
};

}  // namespace qx::sim
