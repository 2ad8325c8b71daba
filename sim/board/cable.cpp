#include "sim/board/cable.h"

#include <algorithm>

namespace qx::sim {

// The table is indexed by the enum's value, so it must keep the order of Pin.
const char* pinName(Pin p) {
  static constexpr const char* kNames[kPinCount] = {"tx", "rx", "rts", "cts", "dtr", "dsr", "dcd", "ri"};
  return kNames[static_cast<int>(p)];
}

Connector::Connector(std::string name) : name_(std::move(name)) {
  for (Pin p : {Pin::RTS, Pin::CTS, Pin::DTR, Pin::DSR, Pin::DCD, Pin::RI}) pin(p).set(0, false);
}

// The cable holds raw pointers to this connector and its pins, so it must let go while the pins
// still exist. That frees the other end as well.
Connector::~Connector() {
  if (cable_) cable_->detachAll();
}

void Connector::idleInputs(Nanos now) {
  pin(Pin::RX).set(now, true);
  for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI}) pin(p).set(now, false);
}

// ---------------------------------------------------------------------------------

Cable::Cable(Scheduler& sched, std::uint64_t seed) : sched_(sched), rng_(seed) {}

Cable::~Cable() { detachAll(); }

int Cable::plug(Connector& c) {
  // If this throws in a derived constructor, the Cable base is already built and its destructor
  // releases the ends claimed so far.
  if (c.cable_ == this)
    throw WiringError("connector " + c.name() + " cannot be plugged into both ends of the same cable");
  if (c.cable_)
    throw WiringError("connector " + c.name() + " is already in a cable; remove that cable before plugging in another");
  c.cable_ = this;
  ends_.push_back(&c);
  return static_cast<int>(ends_.size()) - 1;
}

std::function<void()> Cable::guarded(std::function<void()> fn) {
  return [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (!alive.expired()) fn();
  };
}

void Cable::linkData(Waveform& src, Waveform& dst, int dstEnd) {
  auto& l = *data_.emplace_back(std::make_unique<DataLink>(DataLink{&src, &dst, dstEnd}));
  relink(l);
  dst.set(sched_.now(), src.steadyLevel(sched_.now()));
}

void Cable::setBitErrorRate(double ber, bool stopBits) {
  ber_ = ber;
  berStopBits_ = stopBits;
  relinkAll();
}

// The usual link, a plugged cable without faults, costs no call of its own per
// character: the source line hands each write straight to the far line.
void Cable::relink(DataLink& l) {
  if (plugged_ && !l.breaks && !(ber_ > 0))
    l.src->forwardTo(l.dst);
  else
    l.src->setListener([this, &l](const Segment& s) { forward(l, s); });
}

void Cable::linkModem(Waveform& src, std::vector<Waveform*> dst, int dstEnd) {
  auto& l = *modem_.emplace_back(std::make_unique<ModemLink>(ModemLink{&src, std::move(dst), dstEnd}));
  src.setListener([this, &l](const Segment& s) {
    if (!plugged_) return;
    for (Waveform* d : l.dst) d->set(s.start, s.after);
  });
  for (Waveform* d : l.dst) d->set(sched_.now(), src.levelAt(sched_.now()));
}

void Cable::forward(DataLink& l, const Segment& s) {
  if (!plugged_ || l.breaks) return;
  // Without bit errors the far end gets the segment as it was written.
  if (ber_ > 0 && s.count > 1)
    forwardWithBitErrors(l, s);
  else
    l.dst->write(s);
}

void Cable::forwardWithBitErrors(DataLink& l, Segment s) {
  std::bernoulli_distribution hit(ber_);
  const int last = berStopBits_ ? s.count : s.count - 1;
  for (int j = 1; j < last; ++j)  // the start bit is spared (see model_choices.h)
    if (hit(rng_)) {
      s.bits ^= static_cast<std::uint16_t>(1u << j);
      ++bitErrors_;
    }
  l.dst->write(s);
}

void Cable::detachAll() {
  // Listeners go first, since they refer to the links freed next.
  for (auto& l : data_) l->src->setListener(nullptr);
  for (auto& l : modem_) l->src->setListener(nullptr);
  data_.clear();
  modem_.clear();
  for (Connector* c : ends_) {
    c->cable_ = nullptr;
    c->idleInputs(sched_.now());
  }
  ends_.clear();
  alive_ = std::make_shared<int>(0);  // pending fault events become no-ops
}

Waveform& Cable::inputOf(int endIndex, Pin pin, const char* what) {
  Connector* c = end(endIndex);
  if (!c) throw std::invalid_argument(std::string(what) + ": the cable has no connector at end " + std::to_string(endIndex));
  if (!isInput(pin) || pin == Pin::RX)
    throw std::invalid_argument(std::string(what) + ": " + pinName(pin) + " is not a modem input");
  return c->pin(pin);
}

void Cable::injectBreak(int endIndex, Nanos at, Nanos length) {
  bool any = false;
  for (auto& l : data_) {
    if (l->end != endIndex) continue;
    any = true;
    DataLink* link = l.get();
    sched_.at(at, guarded([this, link] {
      ++link->breaks;
      relink(*link);
      if (plugged_) link->dst->set(sched_.now(), false);
    }));
    sched_.at(at + length, guarded([this, link] {
      --link->breaks;
      relink(*link);
      if (plugged_ && !link->breaks) link->dst->set(sched_.now(), link->src->steadyLevel(sched_.now()));
    }));
  }
  if (!any) throw std::invalid_argument("injectBreak: the cable carries no data to end " + std::to_string(endIndex));
}

void Cable::setModemInput(int endIndex, Pin pin, bool asserted, Nanos at) {
  Waveform* w = &inputOf(endIndex, pin, "setModemInput");
  sched_.at(at, guarded([this, w, asserted] {
    if (plugged_) w->set(sched_.now(), asserted);
  }));
}

// The queued event owns the step function, and the function holds itself weakly; a strong
// reference would form a cycle that never frees. After a stop, the queued event finds another
// generation and ends the chain.
void Cable::randomModemChanges(int endIndex, Pin pin, Nanos meanInterval) {
  Waveform* w = &inputOf(endIndex, pin, "randomModemChanges");
  const std::uint64_t generation = randomGeneration_;
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, w, generation, meanInterval, weakStep = std::weak_ptr(step)] {
    if (generation != randomGeneration_) return;
    if (plugged_) w->set(sched_.now(), !w->levelAt(sched_.now()));
    std::exponential_distribution<double> gap(1.0 / static_cast<double>(meanInterval));
    // The cast can round a short gap down to 0; adding 1 keeps time moving between toggles.
    if (auto s = weakStep.lock())
      sched_.after(static_cast<Nanos>(gap(rng_)) + 1, guarded([s] { (*s)(); }));
  };
  std::exponential_distribution<double> gap(1.0 / static_cast<double>(meanInterval));
  sched_.after(static_cast<Nanos>(gap(rng_)) + 1, guarded([step] { (*step)(); }));
}

void Cable::unplug() {
  if (!plugged_) return;
  plugged_ = false;
  relinkAll();
  const Nanos now = sched_.now();
  for (auto& l : data_) l->dst->set(now, true);
  for (auto& l : modem_)
    for (Waveform* d : l->dst) d->set(now, false);
}

void Cable::replug() {
  if (plugged_) return;
  plugged_ = true;
  relinkAll();
  const Nanos now = sched_.now();
  for (auto& l : data_) l->dst->set(now, l->breaks ? false : l->src->steadyLevel(now));
  for (auto& l : modem_)
    for (Waveform* d : l->dst) d->set(now, l->src->levelAt(now));
}

// ---------------------------------------------------------------------------------

NullModemCable::NullModemCable(Scheduler& sched, Connector& a, Connector& b, std::uint64_t seed)
    : Cable(sched, seed) {
  // Both ends are claimed before any link is made, so a refused second connector leaves no
  // listener behind.
  const int ea = plug(a);
  const int eb = plug(b);
  linkData(a.pin(Pin::TX), b.pin(Pin::RX), eb);
  linkData(b.pin(Pin::TX), a.pin(Pin::RX), ea);
  linkModem(a.pin(Pin::RTS), {&b.pin(Pin::CTS)}, eb);
  linkModem(b.pin(Pin::RTS), {&a.pin(Pin::CTS)}, ea);
  linkModem(a.pin(Pin::DTR), {&b.pin(Pin::DSR), &b.pin(Pin::DCD)}, eb);
  linkModem(b.pin(Pin::DTR), {&a.pin(Pin::DSR), &a.pin(Pin::DCD)}, ea);
}

LoopbackPlug::LoopbackPlug(Scheduler& sched, Connector& a, std::uint64_t seed) : Cable(sched, seed) {
  const int e = plug(a);
  linkData(a.pin(Pin::TX), a.pin(Pin::RX), e);
  linkModem(a.pin(Pin::RTS), {&a.pin(Pin::CTS)}, e);
  linkModem(a.pin(Pin::DTR), {&a.pin(Pin::DSR), &a.pin(Pin::DCD)}, e);
}

}  // namespace qx::sim
