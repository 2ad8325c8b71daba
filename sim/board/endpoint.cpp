/*
 * Joins a board connector to a simulated far end that deals in whole characters. Outgoing bytes
 * and breaks wait in the cable's queue; startNext() puts one on the wire, and a scheduler event
 * calls it again when that one is over. A stopped baud clock or an endpoint without clearance
 * stalls the queue until more is sent, the format changes or a modem output moves. In the other
 * direction a receiver turns the board's TX levels into characters for the endpoint. ScriptedPeer
 * is such an endpoint: it records what arrives and can act as a slow reader that asks the board to
 * pause.
 */
#include "sim/board/endpoint.h"

namespace qx::sim {

EndpointCable::EndpointCable(Scheduler& sched, Connector& board, Endpoint& endpoint,
                             std::optional<LineFormat> format, std::uint64_t seed)
    : Cable(sched, seed),
      board_(board),
      endpoint_(endpoint),
      format_(format),
      receiver_(sched, [this] { return this->format(); }, [this](const RxChar& c) { endpoint_.received(c); }) {
  const int e = plug(board);
  linkData(board.pin(Pin::TX), farRx_, 1);
  linkData(farTx_, board.pin(Pin::RX), e);
  linkModem(board.pin(Pin::RTS), {&farRts_}, 1);
  linkModem(board.pin(Pin::DTR), {&farDtr_}, 1);
  for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI}) linkModem(farInput(p), {&board.pin(p)}, e);
  auto notify = [this](const Segment&) {
    const Nanos now = this->sched().now();
    endpoint_.outputsChanged(farRts_.levelAt(now), farDtr_.levelAt(now));
    startNext();  // an endpoint that waited for its clearance may go on
  };
  farRts_.setListener(notify);
  farDtr_.setListener(notify);
  receiver_.attach(&farRx_);
  if (!format_)
    board_.setFormatListener([this] {
      receiver_.formatChanged();
      startNext();  // characters queued while the channel's baud clock stood still
    });
  // Comes last because the endpoint may drive inputs from inside this call, as ScriptedPeer does,
  // and the links must exist by then.
  endpoint_.attached(this);
}

EndpointCable::~EndpointCable() {
  if (!format_ && end(0)) board_.setFormatListener(nullptr);  // unless the connector went first
  endpoint_.attached(nullptr);
  receiver_.stop();
  // The pending event captures this, so it must not outlive the cable.
  sched().cancel(txEvent_);
  farRts_.setListener(nullptr);
  farDtr_.setListener(nullptr);
  detachAll();
}

Waveform& EndpointCable::farInput(Pin pin) {
  switch (pin) {
    case Pin::CTS: return farCts_;
    case Pin::DSR: return farDsr_;
    case Pin::DCD: return farDcd_;
    case Pin::RI: return farRi_;
    default: break;
  }
  throw std::invalid_argument(std::string("endpoint cannot drive the board's ") + pinName(pin) + ": not a modem input");
}

// A fixed format wins; otherwise the device is asked on each call, so a reprogrammed channel takes
// effect from the next character.
LineFormat EndpointCable::format() const {
  if (format_) return *format_;
  return end(0) ? board_.deviceFormat() : LineFormat{};
}

void EndpointCable::send(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) queue_.push_back(Item{b, 0});
  startNext();
}

// The length must not be 0: in the queue a zero breakLength marks an ordinary byte.
void EndpointCable::sendBreak(Nanos length) {
  queue_.push_back(Item{0, length});
  startNext();
}

void EndpointCable::setInput(Pin pin, bool asserted) { farInput(pin).set(sched().now(), asserted); }

// Includes a hold still running: 5 ms from earlier holds plus one begun 2 ms ago gives 7 ms.
Nanos EndpointCable::heldFor() const {
  const Nanos now = const_cast<EndpointCable*>(this)->sched().now();
  return heldTotal_ + (held_ ? now - heldSince_ : 0);
}

bool EndpointCable::output(Pin pin) const {
  const Nanos now = const_cast<EndpointCable*>(this)->sched().now();
  if (pin == Pin::RTS) return farRts_.levelAt(now);
  if (pin == Pin::DTR) return farDtr_.levelAt(now);
  throw std::invalid_argument(std::string("the board drives no ") + pinName(pin));
}

void EndpointCable::startNext() {
  // A pending event means the previous character or break still occupies the line.
  if (sched().pending(txEvent_) || queue_.empty()) return;
  const LineFormat fmt = format();
  if (!fmt.running()) return;  // until the format changes or more is sent
  const Nanos now = this->sched().now();
  if (!endpoint_.clearToSend()) {  // until the board's modem outputs change
    // Only the first refusal sets the start; later calls during the same hold must not move it.
    if (!held_) heldSince_ = now;
    held_ = true;
    return;
  }
  if (held_) heldTotal_ += now - heldSince_;
  held_ = false;
  const Item item = queue_.front();
  queue_.pop_front();
  if (item.breakLength) {
    farTx_.set(now, false);
    txEvent_ = sched().at(now + item.breakLength, [this, fmt] {
      farTx_.set(sched().now(), true);
      // One bit of mark before the next start bit, so the receiver sees the break end.
      txEvent_ = sched().after(fmt.halfBits(2), [this] {
        txEvent_ = 0;
        startNext();
      });
    });
    return;
  }
  // The frame is written ahead in one go; the event one character time later lets the next follow
  // without a gap.
  farTx_.write(encodeFrame(now, fmt, item.byte));
  txEvent_ = sched().at(now + fmt.charTime(), [this] {
    txEvent_ = 0;
    startNext();
  });
}

// ---------------------------------------------------------------------------------

std::vector<std::uint8_t> ScriptedPeer::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(received_.size());
  for (const RxChar& c : received_) out.push_back(c.data);
  return out;
}

std::string ScriptedPeer::text() const {
  std::string out;
  for (const RxChar& c : received_) out.push_back(static_cast<char>(c.data));
  return out;
}

EndpointLink& ScriptedPeer::link(const char* what) const {
  if (!link_) throw std::logic_error(std::string("ScriptedPeer::") + what + ": the peer is not on a cable");
  return *link_;
}

void ScriptedPeer::send(std::string_view s) {
  send(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void ScriptedPeer::send(std::span<const std::uint8_t> bytes) { link("send").send(bytes); }
void ScriptedPeer::sendBreak(Nanos length) { link("sendBreak").sendBreak(length); }
void ScriptedPeer::setInput(Pin pin, bool asserted) { link("setInput").setInput(pin, asserted); }
bool ScriptedPeer::boardOutput(Pin pin) const { return link("boardOutput").output(pin); }
std::size_t ScriptedPeer::queued() const { return link_ ? link_->queued() : 0; }
Nanos ScriptedPeer::heldFor() const { return link_ ? link_->heldFor() : 0; }

// False only when RTS is to be obeyed, a cable is attached and the board has RTS off.
bool ScriptedPeer::clearToSend() const { return !options_.obeyRts || !link_ || link_->output(Pin::RTS); }

void ScriptedPeer::attached(EndpointLink* l) {
  link_ = l;
  if (link_ && options_.ready)
    for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD}) link_->setInput(p, true);
}

void ScriptedPeer::received(const RxChar& c) {
  // With a capacity of 4, the fifth character after stopReading() is counted as lost and never
  // reaches onReceive.
  if (!reading_ && unread_ >= options_.capacity) {
    ++lost_;
    return;
  }
  received_.push_back(c);
  if (!reading_) {
    ++unread_;
    // holding_ makes the request go out once per pause. An XOFF joins the end of the send queue,
    // so bytes queued earlier still precede it.
    if (!holding_ && unread_ >= options_.holdAt && link_) {
      holding_ = true;
      if (options_.flow == Flow::Hardware) link_->setInput(Pin::CTS, false);
      if (options_.flow == Flow::XonXoff) link_->send(std::span(&options_.xoff, 1));
    }
  }
  if (onReceive) onReceive(*this, c);
}

void ScriptedPeer::stopReading() { reading_ = false; }

void ScriptedPeer::resumeReading() {
  reading_ = true;
  // Treats the whole backlog as read at once; received_ keeps its contents.
  unread_ = 0;
  if (holding_ && link_) {
    holding_ = false;
    if (options_.flow == Flow::Hardware) link_->setInput(Pin::CTS, true);
    if (options_.flow == Flow::XonXoff) link_->send(std::span(&options_.xon, 1));
  }
}

}  // namespace qx::sim
