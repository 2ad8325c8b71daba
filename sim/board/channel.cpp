#include "sim/board/channel.h"

#include <algorithm>
#include <cassert>

#include "sim/board/model_choices.h"
#include "sim/board/registers.h"

namespace qx::sim {

using namespace xr;

UartChannel::UartChannel(Scheduler& sched, std::string name, std::uint8_t* int0, std::uint8_t bit,
                         Int0Changed int0Changed, void* context, bool planArrivals)
    : sched_(sched),
      int0_(int0),
      int0Bit_(bit),
      int0Changed_(int0Changed, context),
      connector_(std::move(name)),
      receiver_(sched, &format_, {&UartChannel::receivedFrom, this}),
      divisor_(choice::kResetDivisor),
      txDone_(sched, &UartChannel::txDoneEvent, this),
      timeout_(sched, &UartChannel::timeoutEvent, this) {
  if (planArrivals) receiver_.deferDelivery({&UartChannel::arrivalPlannedFrom, this});
  refreshFormat();
  connector_.setFormatSource([this] { return format(); });
  for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI})
    connector_.pin(p).setListener([this](const Segment&) { modemInputsChanged(); });
  receiver_.attach(&connector_.pin(Pin::RX));
  msrLines_ = modemInputs();
}

// The receiver's procedures, called at every character.
void UartChannel::receivedFrom(void* channel, const RxChar& c) { static_cast<UartChannel*>(channel)->received(c); }
void UartChannel::arrivalPlannedFrom(void* channel) { static_cast<UartChannel*>(channel)->arrivalPlannedInPlace(); }

// The timers' events; what was received before them is taken first.
void UartChannel::txDoneEvent(void* channel) {
  auto* c = static_cast<UartChannel*>(channel);
  if (c->arrivalsDue()) [[unlikely]]
    return c->transmitterDoneAfterArrivals();
  c->transmitterDone();
}

// Out of line, so that the transmitter's event needs no stack frame.
void UartChannel::transmitterDoneAfterArrivals() {
  takeArrivals();
  transmitterDone();
}

void UartChannel::timeoutEvent(void* channel) {
  auto* c = static_cast<UartChannel*>(channel);
  c->takeArrivals();
  c->timeoutDue();
}

// Timers, receiver and connector hold callbacks into this object; all are stopped or cleared
// before the members go away.
UartChannel::~UartChannel() {
  txDone_.cancel();
  timeout_.cancel();
  receiver_.stop();
  for (Pin p : {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI}) connector_.pin(p).setListener(nullptr);
  connector_.setFormatSource(nullptr);
}

void UartChannel::refreshFormat() {
  const LineFormat format = LineFormat::fromRegisters(lcr_, divisor_, (mcr_ & MCR_PRESCALER) != 0);
  // The encoder's table is made again only for another format (MCR writes,
  // which mostly move the modem lines, come here too).
  if (format != format_) {
    format_ = format;
    encoder_ = FrameEncoder(format_);
  }
  receiver_.formatAssigned();
  charTime_ = format_.charTime();
  timeoutSpan_ = choice::kTimeoutChars * charTime_;
  timeoutCan_ = fifo_ && charTime_ > 0;
  refreshPlainArrivals();
  refreshPlainTransmit();
}

bool UartChannel::loopback() const { return (mcr_ & MCR_LOOP) != 0; }

static std::size_t clampTrigger(std::uint8_t level) {
  return static_cast<std::size_t>(std::clamp<int>(level, choice::kMinTrigger, choice::kMaxTrigger));
}

void UartChannel::refreshTriggers() {
  timeoutCan_ = fifo_ && charTime_ > 0;
  refreshPlainArrivals();
  isrFifos_ = fifo_ ? ISR_FIFOS : 0;
  capacity_ = fifo_ ? kFifoSize : 1;
  if (!fifo_) {
    rxTrigger_ = txTrigger_ = 1;
    return;
  }
  const int table = fctr_ >> 6;
  if (table == 3) {
    rxTrigger_ = clampTrigger(rxtrg_);
    txTrigger_ = clampTrigger(txtrg_);
    return;
  }
  rxTrigger_ = static_cast<std::size_t>(choice::kRxTriggerTable[table][fcrTriggers_ >> 6]);
  txTrigger_ = static_cast<std::size_t>(choice::kTxTriggerTable[table][(fcrTriggers_ >> 4) & 3]);
}

// ---------------------------------------------------------------------------------
// Interrupt causes

// The receive causes, with the receive time-out's bookkeeping: the time-out is
// raised once its deadline has passed, and its event armed while it can come.
inline std::uint8_t UartChannel::receiveCause() {
  const std::uint8_t ier = ier_;
  if (!powered_ || rx_.empty()) {
    // Nothing received waits: no line status of a character, no time-out, no
    // data available; only an overrun can still be reported.
    timedOut_ = false;
    if (!(ier & IER_RDI)) timeout_.cancel();
    return powered_ && (ier & IER_RLSI) && overrun_ ? ISR_RLS : ISR_NONE;
  }
  // Receive time-out: data waiting and silence for a few character times.
  // Once raised it holds until RHR is read: a character that arrives in the
  // meantime does not take it back.
  if (timeoutCan_ && !timedOut_) {
    const Nanos deadline = rxActivity_ + timeoutSpan_;
    if (sched_.now() >= deadline) {
      timedOut_ = true;
    } else if (ier & IER_RDI) {
      keepTimeoutArmedFor(deadline);
    }
  }
  // The causes as receiveCauseAsItStands orders them, in one pass with what
  // is known here already (powered, data waiting).
  const bool timedOut = timedOut_ && timeoutCan_;
  const bool lineStatus = (ier & IER_RLSI) && (overrun_ || (rx_.anyErrors() && rx_.front().errors));
  if (!(ier & IER_RDI)) [[unlikely]] {
    if (!timedOut) timeout_.cancel();
    return lineStatus ? ISR_RLS : ISR_NONE;
  }
  if (lineStatus) return ISR_RLS;
  if (timedOut) return ISR_TIMEOUT;
  return rx_.size() >= rxTrigger() ? ISR_RDA : ISR_NONE;
}

// Armed for an earlier deadline, the time-out's event finds the silence
// broken and arms itself again for the one then due: the deadline moves with
// every character and RHR read, the event only once per time-out span.
// Every caller has found the deadline ahead of the clock.
inline void UartChannel::keepTimeoutArmedFor(Nanos deadline) {
  if (timeoutArmedBy(deadline)) return;
  timeoutAt_ = deadline;
  timeout_.startAhead(deadline);
}

// The receive causes in priority order, from the state as it is.
inline std::uint8_t UartChannel::receiveCauseAsItStands() const {
  if (!powered_) return ISR_NONE;
  if (rx_.empty()) return (ier_ & IER_RLSI) && overrun_ ? ISR_RLS : ISR_NONE;
  if ((ier_ & IER_RLSI) && (overrun_ || rx_.front().errors)) return ISR_RLS;
  if (!(ier_ & IER_RDI)) return ISR_NONE;
  if (timedOut_ && timeoutCan_) return ISR_TIMEOUT;
  return rx_.size() >= rxTrigger() ? ISR_RDA : ISR_NONE;
}

// Below the receive causes: THR empty, then modem status. Reports a change of
// the pending state, and asks again whether a planned character needs its event.
inline std::uint8_t UartChannel::isrAsItStands() const {
  std::uint8_t cause = rxCause_;
  if (cause == ISR_NONE && powered_) {
    if ((ier_ & IER_THRI) && threPending_)
      cause = ISR_THRE;
    else if ((ier_ & IER_MSI) && msrDelta_)
      cause = ISR_MSR;
  }
  return static_cast<std::uint8_t>(cause | isrFifos_);
}

inline bool UartChannel::setIsr() {
  const bool wasPending = interruptPending();
  isr_ = isrAsItStands();

  const bool pending = interruptPending();
  if (pending == wasPending) return false;
  // The INT0 bit; the board hears of it only when INT0 becomes zero or
  // non-zero, the only changes that can move its line.
  const std::uint8_t before = *int0_;
  if (pending) {
    ++counters_.interrupts;
    *int0_ = static_cast<std::uint8_t>(before | int0Bit_);
    if (before == 0) int0Changed_();
  } else {
    *int0_ = static_cast<std::uint8_t>(before & ~int0Bit_);
    if (*int0_ == 0) int0Changed_();
  }
  return true;
}

inline void UartChannel::selectCause() {
  setIsr();
  replan();
}

// A change of the causes below the receive causes leaves what a planned
// character's arrival would do as it was decided, unless the pending state
// moved: that decides whether its arrival can raise anything.
inline void UartChannel::selectTransmitCause() {
  if (setIsr())
    replan();
  else
    assert(planStands());
}

// What replan() would find to do: nothing, when the planned character's event
// is armed exactly when its arrival raises a cause and the time-out it would
// start is armed. Debug builds check it where replan() is left out.
bool UartChannel::planStands() const {
  if (!receiver_.planned()) return true;
  if (interruptPending()) return !receiver_.stopSampleArmed();
  const RxChar& c = receiver_.plannedChar();
  const bool raises = arrivalRaisesCause(c);
  if (receiver_.stopSampleArmed() != raises) return false;
  if (raises || !plainArrivals_ || !rx_.empty()) return true;
  return timeout_.pending() && timeoutAt_ <= c.at + timeoutSpan_;
}

// Asks again what a planned character's arrival would do, after a change of
// the causes' inputs.
inline void UartChannel::replan() {
  if (!receiver_.planned()) return;
  if (interruptPending())
    receiver_.armPlanned(false);  // taking it cannot raise what is raised already
  else
    arrivalPlanned();
}
inline void UartChannel::updateInterruptInPlace() {
  rxCause_ = receiveCause();
  assert(rxCause_ == receiveCauseAsItStands());
  selectCause();
}
void UartChannel::updateInterrupt() { updateInterruptInPlace(); }

// THR empty and the modem status sit below every receive cause, and a change of
// the receive side runs updateInterrupt: the receive cause it found stands.
void UartChannel::updateTransmitInterrupt() {
  assert(rxCause_ == receiveCauseAsItStands());
  selectTransmitCause();
}


// The time-out's event, armed for the earliest deadline, mostly finds the
// silence broken since (see keepTimeoutArmedFor): then the causes stand as
// they are and the event is armed again for the deadline now due, which is
// all updateInterrupt would do. (It still asks whether a planned character
// needs its event, as updateInterrupt ends by doing.)
inline void UartChannel::timeoutDue() {
  const bool silenceBroken = plainArrivals_ && !timedOut_ && !rx_.empty() && sched_.now() < rxActivity_ + timeoutSpan_;
  if (!silenceBroken) return updateInterrupt();
  assert(rxCause_ == receiveCauseAsItStands() && isr_ == isrAsItStands());
  keepTimeoutArmedFor(rxActivity_ + timeoutSpan_);
  replan();
}

// Whether taking c (see received) would leave a receive cause pending: the
// cause computation of updateInterrupt applied to the FIFO with c in it. (A
// time-out already raised keeps the interrupt pending, so it is not asked.)
inline bool UartChannel::arrivalRaisesCause(const RxChar& c) const {
  const std::size_t size = rx_.size();
  // Nearly always the receive side is in its common state with no overrun
  // and no character with errors waiting: then only the trigger level, or
  // the errors of a character that comes to an empty FIFO, can raise a cause
  // (the trigger is at most the FIFO's size, so a full FIFO is at it).
  if (plainArrivals_ && !overrun_ && !rx_.anyErrors()) [[likely]] {
    const bool raises = size + 1 >= rxTrigger() || (size == 0 && (ier_ & IER_RLSI) && c.error());
    assert(raises == arrivalRaisesCauseFully(c));
    return raises;
  }
  return arrivalRaisesCauseFully(c);
}

// arrivalRaisesCause in every state.
bool UartChannel::arrivalRaisesCauseFully(const RxChar& c) const {
  if (!powered_) return false;
  const std::size_t size = rx_.size();
  // A full FIFO overruns (without FIFO the held character is replaced).
  if (size >= capacity()) return (ier_ & IER_RLSI) || ((ier_ & IER_RDI) && size >= rxTrigger());
  if ((ier_ & IER_RLSI) && (overrun_ || (size == 0 ? c.error() : rx_.anyErrors() && rx_.front().errors != 0)))
    return true;
  return (ier_ & IER_RDI) && size + 1 >= rxTrigger();
}

// A planned character can wait for the next look at the channel unless its
// arrival would raise the interrupt: then it is taken by the receiver's event
// at its own time. While no interrupt is pending, a receive time-out that its
// arrival would start must also come on time; the time-out's event takes the
// character first, so it is armed for the time-out the character would set.
// (Whatever later ends the pending interrupt runs updateInterrupt, which asks
// again.)
inline void UartChannel::arrivalPlannedInPlace() {
  if (interruptPending()) return receiver_.armPlanned(false);  // taking it cannot raise what is raised already
  const RxChar& c = receiver_.plannedChar();
  const bool raises = arrivalRaisesCause(c);
  receiver_.armPlanned(raises);
  if (!raises && plainArrivals_ && rx_.empty()) {
    const Nanos deadline = c.at + timeoutSpan_;
    if (!timeout_.pending() || timeoutAt_ > deadline) {
      timeoutAt_ = deadline;
      timeout_.start(deadline);
    }
  }
}
void UartChannel::arrivalPlanned() { arrivalPlannedInPlace(); }

// ---------------------------------------------------------------------------------
// Register access

std::uint8_t UartChannel::read(std::uint32_t reg) {
  ++counters_.registerReads;
  if (arrivalsDue()) [[unlikely]]
    return readAfterArrivals(reg);
  return readRegister(reg);
}

void UartChannel::write(std::uint32_t reg, std::uint8_t value) {
  ++counters_.registerWrites;
  if (arrivalsDue()) [[unlikely]]
    return writeAfterArrivals(reg, value);
  writeRegister(reg, value);
}

std::uint8_t UartChannel::readAfterArrivals(std::uint32_t reg) {
  takeArrivals();
  return readRegister(reg);
}

inline std::uint8_t UartChannel::readRegister(std::uint32_t reg) {
  // DLAB is asked only where it matters: most reads are of other registers.
  switch (reg & 0x0F) {
    case RHR: return dlab() ? static_cast<std::uint8_t>(divisor_ & 0xFF) : readRhr();
    case IER: return dlab() ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case ISR: return (isr_ & 0x0F) == ISR_THRE ? readIsrThre() : isr_;
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: return readLsr();
    case MSR: return readMsr();
    case SPR: return spr_;
    case FCTR: return fctr_;
    case EFR: return efr_;
    case TXCNT: return static_cast<std::uint8_t>(tx_.size());
    case RXCNT: return static_cast<std::uint8_t>(rx_.size());
    case XOFF1: return xoff1_;
    case XOFF2: return xoff2_;
    case XON1: return xon1_;
    case XON2: return xon2_;
  }
  return choice::kUnimplementedRead;
}

void UartChannel::writeAfterArrivals(std::uint32_t reg, std::uint8_t v) {
  takeArrivals();
  writeRegister(reg, v);
}

inline void UartChannel::writeRegister(std::uint32_t reg, std::uint8_t v) {
  switch (reg & 0x0F) {
    case THR:
      if (dlab())
        setDivisor(static_cast<std::uint16_t>((divisor_ & 0xFF00) | v));
      else
        writeThr(v);
      return;
    case IER:
      if (dlab())
        setDivisor(static_cast<std::uint16_t>((divisor_ & 0x00FF) | (v << 8)));
      else
        writeIer(v);
      return;
    case FCR: writeFcr(v); return;
    case LCR: writeLcr(v); return;
    case MCR: writeMcr(v); return;
    case LSR:
    case MSR: return;  // read-only
    case SPR: spr_ = v; return;
    case FCTR:
      fctr_ = v;
      return triggersWritten();
    case EFR: efr_ = v; return;
    case TXTRG:
      txtrg_ = v;
      return triggersWritten();
    case RXTRG:
      rxtrg_ = v;
      return triggersWritten();
    case XOFF1: xoff1_ = v; return;
    case XOFF2: xoff2_ = v; return;
    case XON1: xon1_ = v; return;
    case XON2: xon2_ = v; return;
  }
}

// The trigger levels may have changed.
void UartChannel::triggersWritten() {
  refreshTriggers();
  updateInterrupt();
}

// Reading an ISR that reports THR empty clears that cause (the common read,
// of another cause, changes nothing and stays in read()).
std::uint8_t UartChannel::readIsrThre() {
  const std::uint8_t v = isr_;
  threPending_ = false;
  // updateTransmitInterrupt, inlined: a transmit interrupt reads ISR once
  // per character or two.
  assert(rxCause_ == receiveCauseAsItStands());
  selectTransmitCause();
  return v;
}

std::uint8_t UartChannel::peekLsr() const { return caughtUp().lsr(); }

std::uint8_t UartChannel::lsr() const {
  std::uint8_t v = 0;
  if (!rx_.empty()) v |= LSR_DR | rx_.front().errors;
  if (overrun_) v |= LSR_OE;
  if (tx_.empty()) v |= LSR_THRE;
  if (tx_.empty() && !shifting_) v |= LSR_TEMT;
  if (fifo_ && rx_.anyErrors())
    v |= LSR_FIFOERR;
  return v;
}

// Nearly every read finds no overrun and no character with errors in the
// receive FIFO: then LSR is data ready and the transmitter's state, and the
// read clears nothing.
std::uint8_t UartChannel::readLsr() {
  if (overrun_ || rx_.anyErrors()) [[unlikely]]
    return readLsrWithErrors();
  std::uint8_t v = rx_.empty() ? 0 : LSR_DR;
  if (tx_.empty()) v |= shifting_ ? LSR_THRE : LSR_THRE | LSR_TEMT;
  assert(v == lsr());
  return v;
}

// Reading LSR reports the head character's errors and the overrun once. A
// read with neither to clear changes no cause; v shows both (the head's
// errors are its PE, FE and BI bits).
std::uint8_t UartChannel::readLsrWithErrors() {
  const std::uint8_t v = lsr();
  if (!(v & (LSR_OE | LSR_PE | LSR_FE | LSR_BI))) return v;
  overrun_ = false;
  if (!rx_.empty()) rx_.clearFrontErrors();
  updateInterrupt();
  return v;
}

// The common read, with data left or not, changes no cause and arms nothing:
// it is done here without a call, so that this needs no stack frame, and
// every read that does more goes on out of line from where it parts.
std::uint8_t UartChannel::readRhr() {
  if (!readLeavesDataCauseOnly()) [[unlikely]]
    return readRhrUpdating();
  if (!rx_.empty()) {
    lastRhr_ = rx_.front().data;
    rx_.popWithoutErrors();
  }
  rxActivity_ = sched_.now();
  timedOut_ = false;
  // receiveCause for this case: the deadline moves, and the FIFO's count
  // alone decides between receive data and none.
  static_assert(choice::kTimeoutChars > 0, "a character time or more: the deadline lies ahead of the read");
  if (!rx_.empty() && !timeoutArmedBy(rxActivity_ + timeoutSpan_)) [[unlikely]]
    return readRhrArming();
  const std::uint8_t cause = rx_.size() >= rxTrigger() ? ISR_RDA : ISR_NONE;
  assert(cause == receiveCauseAsItStands());
  // ISR and INT0 stand unless the cause changed; only a planned character's
  // arrival may now do something else (see readRhrDone).
  if (cause != rxCause_ || (receiver_.planned() && (rx_.empty() || receiver_.stopSampleArmed()))) [[unlikely]]
    return readRhrDone(cause);
  assert(isr_ == isrAsItStands());
  assert(!receiver_.planned() || interruptPending() || !arrivalRaisesCause(receiver_.plannedChar()));
  return lastRhr_;
}

// An RHR read that may leave another cause than receive data or none.
std::uint8_t UartChannel::readRhrUpdating() {
  if (!rx_.empty()) {
    lastRhr_ = rx_.front().data;
    rx_.pop_front();
  }
  rxActivity_ = sched_.now();
  timedOut_ = false;
  updateInterruptInPlace();
  return lastRhr_;
}

// An RHR read that leaves data whose time-out is not armed for the deadline
// or before it.
std::uint8_t UartChannel::readRhrArming() {
  keepTimeoutArmedFor(rxActivity_ + timeoutSpan_);
  return readRhrDone(rx_.size() >= rxTrigger() ? ISR_RDA : ISR_NONE);
}

// The rest of the common RHR read, with receive data or none as its cause.
std::uint8_t UartChannel::readRhrDone(std::uint8_t cause) {
  assert(cause == receiveCauseAsItStands());
  if (cause != rxCause_) {
    rxCause_ = cause;
    selectCause();
  } else {
    // ISR and INT0 stand; only a planned character's arrival may now do
    // something else. Not when data still waits and its event is not
    // armed: an arrival that raised nothing before the read raises
    // nothing now (the FIFO only shrank), and it starts no time-out.
    assert(isr_ == isrAsItStands());
    if (rx_.empty() || receiver_.stopSampleArmed())
      replan();
    else
      assert(!receiver_.planned() || interruptPending() || !arrivalRaisesCause(receiver_.plannedChar()));
  }
  return lastRhr_;
}

// Whether an RHR read leaves receive data or none as the receive cause, as
// for nearly every read: it did so before the read (so nothing had a line
// status to report and no time-out stood, and the read takes any back), the
// receive side is in its common state (powered, the receive data interrupt
// enabled, a time-out that can come), and no character carries errors. Of
// the receive causes, only receive data and none have neither bit 1 nor
// bit 3.
inline bool UartChannel::readLeavesDataCauseOnly() const {
  static_assert(!(ISR_NONE & 0x0A) && !(ISR_RDA & 0x0A) && (ISR_RLS & 0x0A) && (ISR_TIMEOUT & 0x0A));
  return !(rxCause_ & 0x0A) && plainArrivals_ && !rx_.anyErrors();
}

std::uint8_t UartChannel::readMsr() {
  const std::uint8_t v = peekMsr();
  msrDelta_ = 0;
  updateInterrupt();
  return v;
}

inline void UartChannel::writeThr(std::uint8_t v) {
  if (!powered_) return;
  if (tx_.size() < capacity())
    tx_.push_back(v);
  else
    ++counters_.txDropped;
  // Of the inputs to the causes, a THR write changes only THR-empty (cleared,
  // and raised again if the byte went straight on to the shift register).
  const bool thre = threPending_;
  threPending_ = false;
  // Nearly always a character is shifting out, and the transmitter has
  // nothing to start.
  if (!shifting_) [[unlikely]]
    return thrWrittenIdle(thre);
  if (thre) updateTransmitInterrupt();
}

void UartChannel::thrWrittenIdle(bool threBefore) {
  startTransmitter();
  if (threPending_ != threBefore) updateTransmitInterrupt();
}

void UartChannel::writeIer(std::uint8_t v) {
  if (!(efr_ & EFR_ENHANCED)) v &= 0x0F;  // the extended causes need EFR bit 4
  const std::uint8_t old = ier_;
  const bool rising = !(old & IER_THRI) && (v & IER_THRI);
  const bool changed = v != old;
  ier_ = v;
  refreshPlainArrivals();
  // Enabling the THR-empty interrupt while the condition holds raises it again.
  if (rising && tx_.size() < txTrigger()) threPending_ = true;
  if (!changed) return;
  // Toggling THR empty (the driver's transmitter kick) leaves the receive side.
  if ((old ^ v) & (IER_RDI | IER_RLSI))
    updateInterrupt();
  else
    updateTransmitInterrupt();
}

// Clearing the transmit FIFO leaves a character already in the shift register alone; it finishes
// through txDone_. The trigger bits are taken over only when the write has the enable bit set.
void UartChannel::writeFcr(std::uint8_t v) {
  const bool enable = v & FCR_ENABLE;
  if (enable != fifo_) {  // switching the FIFOs on or off empties both
    fifo_ = enable;
    rx_.clear();
    tx_.clear();
    threPending_ = true;
  }
  if (enable) {
    fcrTriggers_ = v & 0xF0;
    if (v & FCR_CLEAR_RX) rx_.clear();
    if (v & FCR_CLEAR_TX) {
      tx_.clear();
      threPending_ = true;
    }
  }
  refreshTriggers();
  updateInterrupt();
}

void UartChannel::writeLcr(std::uint8_t v) {
  const std::uint8_t old = lcr_;
  lcr_ = v;
  refreshFormat();
  if ((old ^ v) & LCR_BREAK) driveOutputs();
  // The mask leaves out the break and DLAB bits, so opening the divisor latch does not disturb the
  // receiver or the connector.
  if ((old ^ v) & 0x3F) lineFormatChanged();
}

// Rewriting the same value returns early, so the receiver is not told of a format change that did
// not happen.
void UartChannel::setDivisor(std::uint16_t d) {
  if (d == divisor_) return;
  divisor_ = d;
  refreshFormat();
  lineFormatChanged();
}

void UartChannel::writeMcr(std::uint8_t v) {
  const std::uint8_t old = mcr_;
  mcr_ = v;
  refreshFormat();
  if ((old ^ v) & MCR_LOOP) receiver_.attach(loopback() ? &internalTx() : &connector_.pin(Pin::RX));
  driveOutputs();
  modemInputsChanged();
  if ((old ^ v) & MCR_PRESCALER) lineFormatChanged();
}

void UartChannel::lineFormatChanged() {
  receiver_.formatChanged();
  connector_.formatChanged();
  // Bytes queued while the divisor was 0 are still waiting with no timer running, so a usable
  // divisor has to restart the transmitter here.
  startTransmitter();
  updateInterrupt();
}

// ---------------------------------------------------------------------------------
// Transmitter

void UartChannel::startTransmitter() {
  // Mostly asked while a character is shifting out (at every THR write).
  if (shifting_ || !canShiftNext()) return;
  shiftNext();
}

void UartChannel::shiftNext() { shiftNextInPlace(); }

inline void UartChannel::shiftNextInPlace() {
  const std::uint8_t byte = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  if (tx_.size() < txTrigger()) threPending_ = true;
  const Nanos now = sched_.now();
  if (plainTransmit_) [[likely]] {
    internalFrameAt_ = now;
    connector_.pin(Pin::TX).write(encoder_.encode(now, byte));
  } else if (!(lcr_ & LCR_BREAK)) {  // a break holds the line at space; the bits go nowhere
    const Segment frame = encoder_.encode(now, byte);
    if (loopback()) {
      internalTx_.write(frame);
    } else {
      internalFrameAt_ = now;
      connector_.pin(Pin::TX).write(frame);
    }
  }
  txDone_.startAhead(now + charTime_);  // format_.charTime(), kept ready
}

Waveform& UartChannel::internalTx() {
  if (internalFrameAt_ != kNoFrame) {
    const Segment& frame = connector_.pin(Pin::TX).lastWrite();
    assert(frame.start == internalFrameAt_ && frame.count != 0);
    internalTx_.write(frame);
    internalFrameAt_ = kNoFrame;
  }
  return internalTx_;
}

// Mostly the next byte waits: the character that ends goes on to it out of
// line, so that the transmitter's event needs no stack frame.
void UartChannel::transmitterDone() {
  shifting_ = false;
  ++counters_.bytesSent;
  if (plainTransmit_ ? tx_.empty() : !canShiftNext()) return;
  shiftNextAfterCharacter();
}

// The next byte may raise THR-empty; nothing else the causes look at moves.
void UartChannel::shiftNextAfterCharacter() {
  const bool thre = threPending_;
  shiftNextInPlace();
  if (threPending_ != thre) updateTransmitInterrupt();
}

// ---------------------------------------------------------------------------------
// Receiver

void UartChannel::received(const RxChar& c) {
#ifndef NDEBUG
  // A planned character taken after its time must not have been due to raise
  // the interrupt (arrivalPlanned arms its event then), unless the receive
  // time-out it started takes it: that raises the interrupt on time. (A
  // sampled character can come late too, when the receiver hunts again
  // through a stretch it received with another format; it is taken late in
  // every model.)
  struct Check {
    const UartChannel& ch;
    bool late, was;
    ~Check() {
      assert(!late || ch.interruptPending() == was ||
             ((ch.isr_ & 0x0F) == ISR_TIMEOUT && ch.sched_.now() == ch.rxActivity_ + ch.timeoutSpan_));
    }
  } check{*this, receiver_.deliveringPlanned() && c.at < sched_.now(), interruptPending()};
#endif
  // Nothing is planned while the receiver delivers, so a planned character
  // cannot change what this one does.
  assert(!receiver_.planned());
  // Nearly every character comes without errors to a powered channel that
  // reports received data with its time-out, and leaves the causes as they
  // are: below the trigger level or above it, no time-out raised before it
  // or by it. That needs no stack frame; the rest is out of line.
  if (plainArrivals_ && !timedOut_ && !c.error()) [[likely]] {
    const std::size_t size = rx_.size();
    const Nanos deadline = c.at + timeoutSpan_;
    // A time-out that came to pass before this character, or that comes
    // with it, or a FIFO that reaches its trigger level now changes the
    // cause; so would a line status, but RDI on with receive data or none as
    // the cause means there was none, and this character brings none.
    if ((size == 0 || c.at < rxActivity_ + timeoutSpan_) && size < capacity() && sched_.now() < deadline &&
        rxCause_ == (size + 1 >= rxTrigger() ? ISR_RDA : ISR_NONE)) [[likely]] {
      ++counters_.bytesReceived;
      rxActivity_ = c.at;
      rx_.push_back(RxEntry{c.data, 0});
      // What updateInterrupt would still do: the time-out's deadline moves.
      keepTimeoutArmedFor(deadline);
      assert(rxCause_ == receiveCauseAsItStands() && isr_ == isrAsItStands());
      return;
    }
  }
  receivedStored(c);
}

// Any other character: into the FIFO (or lost) with the causes recomputed.
void UartChannel::receivedStored(const RxChar& c) {
  if (!powered_) return;
  // A receive time-out that came to pass before this character (data waited
  // four character times with nothing received or read) stands whether or
  // not anything looked at the channel then: more data does not take it
  // back, only reading RHR does.
  if (!timedOut_ && timeoutCan_ && !rx_.empty() && c.at >= rxActivity_ + timeoutSpan_) timedOut_ = true;
  ++counters_.bytesReceived;
  rxActivity_ = c.at;
  store(RxEntry{c.data, c.error() ? countErrors(c) : std::uint8_t{0}});
}

// The LSR error bits of a character received with errors, counted.
inline std::uint8_t UartChannel::countErrors(const RxChar& c) {
  std::uint8_t errors = 0;
  if (c.parityError) errors |= LSR_PE, ++counters_.parityErrors;
  if (c.framingError) errors |= LSR_FE, ++counters_.framingErrors;
  if (c.breakCondition) errors |= LSR_BI, ++counters_.breaks;
  ++counters_.errors;
  return errors;
}

// A received character into the FIFO, or an overrun, and the causes
// recomputed.
void UartChannel::store(RxEntry e) {
  if (rx_.size() < capacity()) {
    rx_.push_back(e);
  } else {
    overrun_ = true;
    ++counters_.overruns;
    if (!fifo_) rx_.replaceBack(e);  // without FIFO the holding register is overwritten
  }
  updateInterrupt();
}

// ---------------------------------------------------------------------------------
// Lines

void UartChannel::driveOutputs() {
  const Nanos now = sched_.now();
  const bool space = powered_ && (lcr_ & LCR_BREAK);  // a board without power sends no break
  Waveform& internal = internalTx();
  if (internal.steadyLevel(now) == space) internal.set(now, !space);
  const bool pinTx = loopback() ? true : !space;
  if (connector_.pin(Pin::TX).steadyLevel(now) != pinTx) connector_.pin(Pin::TX).set(now, pinTx);
  const bool rts = powered_ && !loopback() && (mcr_ & MCR_RTS);
  const bool dtr = powered_ && !loopback() && (mcr_ & MCR_DTR);
  if (connector_.level(Pin::RTS, now) != rts) connector_.pin(Pin::RTS).set(now, rts);
  if (connector_.level(Pin::DTR, now) != dtr) connector_.pin(Pin::DTR).set(now, dtr);
}

std::uint8_t UartChannel::modemInputs() const {
  std::uint8_t v = 0;
  // In loopback the channel's own MCR outputs stand in for the pins, so a write to MCR can raise
  // modem status changes.
  if (loopback()) {
    if (mcr_ & MCR_RTS) v |= MSR_CTS;
    if (mcr_ & MCR_DTR) v |= MSR_DSR;
    if (mcr_ & MCR_OUT1) v |= MSR_RI;
    if (mcr_ & MCR_OUT2) v |= MSR_DCD;
    return v;
  }
  const Nanos now = sched_.now();
  if (connector_.level(Pin::CTS, now)) v |= MSR_CTS;
  if (connector_.level(Pin::DSR, now)) v |= MSR_DSR;
  if (connector_.level(Pin::RI, now)) v |= MSR_RI;
  if (connector_.level(Pin::DCD, now)) v |= MSR_DCD;
  return v;
}

void UartChannel::modemInputsChanged() {
  if (!powered_) return;
  takeArrivals();
  const std::uint8_t now = modemInputs();
  const std::uint8_t changed = now ^ msrLines_;
  if (changed & MSR_CTS) msrDelta_ |= MSR_DCTS;
  if (changed & MSR_DSR) msrDelta_ |= MSR_DDSR;
  if (changed & MSR_DCD) msrDelta_ |= MSR_DDCD;
  if ((msrLines_ & MSR_RI) && !(now & MSR_RI)) msrDelta_ |= MSR_TERI;  // trailing edge only
  msrLines_ = now;
  updateInterrupt();
}

void UartChannel::powerDown() {
  if (!powered_) return;
  takeArrivals();
  powered_ = false;
  refreshPlainArrivals();
  refreshPlainTransmit();
  txDone_.cancel();
  timeout_.cancel();
  receiver_.stop();
  shifting_ = false;
  tx_.clear();
  rx_.clear();
  const Nanos now = sched_.now();
  internalTx().set(now, true);
  connector_.pin(Pin::TX).set(now, true);
  driveOutputs();
  updateInterrupt();
}

}  // namespace qx::sim
