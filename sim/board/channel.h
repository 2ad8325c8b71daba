// One UART channel of an XR17C15x: its sixteen registers, the 64-byte FIFOs, the
// transmitter and receiver on the wire, modem lines and the interrupt causes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/board/cable.h"
#include "sim/board/fifo.h"
#include "sim/board/registers.h"
#include "sim/board/wire.h"
#include "sim/core/bus.h"
#include "sim/core/scheduler.h"

namespace qx::sim {

struct ChannelCounters {
  std::uint64_t bytesSent = 0;      // characters that left the shift register
  std::uint64_t bytesReceived = 0;  // characters the receiver assembled (lost ones included)
  std::uint64_t overruns = 0;       // characters lost to a full receive FIFO
  std::uint64_t errors = 0;         // characters with a parity or framing error or a break
  std::uint64_t parityErrors = 0;
  std::uint64_t framingErrors = 0;
  std::uint64_t breaks = 0;
  std::uint64_t txDropped = 0;      // THR writes while the transmit FIFO was full
  std::uint64_t interrupts = 0;     // times the channel raised its interrupt (none pending -> pending)
  std::uint64_t registerReads = 0;
  std::uint64_t registerWrites = 0;
};

class UartChannel final : public RegisterBlock {
 public:
  static constexpr std::size_t kFifoSize = 64;

  // The channel's INT0 bit: `bit` in the board's byte `*int0`, set while
  // interruptPending(). The channel keeps it itself as its pending state
  // changes, and calls `int0Changed(context)` when the byte goes from no
  // channel pending to some or back (the board's line may change; another
  // channel's bit coming or going while one is set changes nothing there).
  // That call comes at every edge of the board's line, so it is a plain
  // procedure and its context (see Callback), not a function object. With
  // `planArrivals`, received characters are taken when the channel is next
  // looked at (see takeArrivals), else each by an event at its stop bit.
  using Int0Changed = Callback<void()>::Procedure;
  UartChannel(Scheduler& sched, std::string name, std::uint8_t* int0, std::uint8_t bit, Int0Changed int0Changed,
              void* context, bool planArrivals = true);
  ~UartChannel();
  UartChannel(const UartChannel&) = delete;
  UartChannel& operator=(const UartChannel&) = delete;

  // Register access at offsets 0x0..0xF, with the chip's side effects. They
  // come millions of times per simulated second, mostly straight from the
  // register calls' route (see RegisterBlocks): the common one, with nothing
  // received to take first, goes straight into the register's case, and the
  // rest is kept out of line so that this needs no stack frame.
  std::uint8_t read(std::uint32_t reg) override;
  void write(std::uint32_t reg, std::uint8_t value) override;

  // An enabled cause is pending (ISR bit 0 clear): the channel's INT0 bit.
  bool interruptPending() const { return !(isr_ & 0x01); }
  // The channel's ISR as a read would return it, without the read's side effects.
  // These views, like every register access, first take what has been received
  // by now (see takeArrivals).
  std::uint8_t peekIsr() const { return caughtUp().isr_; }
  std::uint8_t peekLsr() const;
  std::uint8_t peekMsr() const { return static_cast<std::uint8_t>(msrDelta_ | msrLines_); }
  std::size_t rxCount() const { return caughtUp().rx_.size(); }
  std::size_t txCount() const { return tx_.size(); }
  LineFormat format() const { return format_; }
  bool loopback() const;

  Connector& connector() { return connector_; }
  const ChannelCounters& counters() const { return caughtUp().counters_; }
  const std::string& name() const { return connector_.name(); }

  // The board was pulled: stop both directions, release every output, drop causes.
  void powerDown();

 private:
  // Recomputes ISR from every cause and reports a change of the pending state. Called
  // after every side effect that changes one of its inputs (FIFO contents and
  // errors, overrun, receive activity, IER, THR-empty, MSR deltas, triggers,
  // format, power); with its inputs unchanged it would change nothing, since
  // the receive time-out's own event recomputes when the time-out passes.
  void updateInterrupt();
  // The same, inlined in the RHR read, which runs it for every character.
  [[gnu::always_inline]] void updateInterruptInPlace();
  // The same after a change of THR empty or of IER's transmit and modem bits
  // only (a THR write, the shift register taking a byte, an ISR read that
  // clears THR empty, the driver toggling THR empty): the receive causes found
  // by the last updateInterrupt stand. Debug builds check that they do.
  // This and the other functions marked flatten run at nearly every
  // character: what they call in the common case (a timer's start, the
  // cause selection, the question of a planned character) is inlined into
  // them, so that it costs no call and the timer's start no frame of its own.
  [[gnu::flatten]] void updateTransmitInterrupt();
  [[gnu::always_inline]] std::uint8_t receiveCause();
  [[gnu::always_inline]] std::uint8_t receiveCauseAsItStands() const;
  [[gnu::always_inline]] void selectCause();
  // ISR and INT0 from the causes as they stand; whether the pending state
  // changed.
  [[gnu::always_inline]] bool setIsr();
  // selectCause after a change of the causes below the receive causes only.
  [[gnu::always_inline]] void selectTransmitCause();
  bool planStands() const;
  [[gnu::always_inline]] void replan();
  // ISR from rxCause_ and the causes below it: what selectCause sets.
  [[gnu::always_inline]] std::uint8_t isrAsItStands() const;
  [[gnu::always_inline]] void keepTimeoutArmedFor(Nanos deadline);
  // The time-out's event is armed for `deadline` or before it.
  bool timeoutArmedBy(Nanos deadline) const { return timeoutAt_ <= deadline && timeout_.pending(); }
  // The receive time-out's event, inlined into it (timeoutEvent): it runs
  // about once every four characters a channel receives.
  [[gnu::always_inline]] void timeoutDue();
  // The common RHR read needs no recomputation of the causes (see readRhr).
  [[gnu::always_inline]] bool readLeavesDataCauseOnly() const;

  // The receiver plans most characters ahead (FrameReceiver::deferDelivery) and
  // the channel takes them when something looks at it: every register access,
  // event and view starts here, so the FIFO, LSR and ISR are as they would be
  // had each character been taken at its stop bit.
  void takeArrivals() { receiver_.takeDue(); }
  // Whether takeArrivals() has a character to take now: asked at every
  // register access, so it is the receiver's one compare.
  bool arrivalsDue() const { return receiver_.dueBy(sched_.now()); }
  const UartChannel& caughtUp() const {
    const_cast<UartChannel*>(this)->takeArrivals();
    return *this;
  }
  // A character is planned, or what its arrival would do may have changed.
  void arrivalPlanned();
  // The same, inlined in the receiver's call for every character planned.
  [[gnu::always_inline]] void arrivalPlannedInPlace();
  // Asked for nearly every character planned: part of arrivalPlanned.
  [[gnu::always_inline]] bool arrivalRaisesCause(const RxChar& c) const;
  // The same in every state; out of line, as the common state is decided without it.
  [[gnu::noinline]] bool arrivalRaisesCauseFully(const RxChar& c) const;

  // The registers' own side effects, once what has been received is taken.
  [[gnu::always_inline]] std::uint8_t readRegister(std::uint32_t reg);
  [[gnu::always_inline]] void writeRegister(std::uint32_t reg, std::uint8_t value);
  // Out of line, so that read() and write() need no stack frame.
  [[gnu::noinline]] std::uint8_t readAfterArrivals(std::uint32_t reg);
  [[gnu::noinline]] void writeAfterArrivals(std::uint32_t reg, std::uint8_t value);
  // The reads that recompute the causes are out of line, so that the
  // others, in readRegister, need no stack frame.
  [[gnu::noinline, gnu::flatten]] std::uint8_t readIsrThre();
  // LCR bit 7: offsets 0 and 1 reach the divisor latch.
  bool dlab() const { return (lcr_ & xr::LCR_DLAB) != 0; }
  // LSR as it stands, arrivals taken.
  std::uint8_t lsr() const;
  std::uint8_t readLsr();
  // The LSR read with an overrun or errors in the FIFO, which may clear them.
  [[gnu::noinline]] std::uint8_t readLsrWithErrors();
  std::uint8_t readRhr();
  [[gnu::noinline]] std::uint8_t readRhrUpdating();
  [[gnu::noinline]] std::uint8_t readRhrArming();
  [[gnu::noinline, gnu::flatten]] std::uint8_t readRhrDone(std::uint8_t cause);
  [[gnu::noinline]] std::uint8_t readMsr();
  // writeRegister needs no stack frame: the common write, THR while a
  // character shifts out, is done in it (writeThr is inlined there, as the
  // driver writes THR once for every character sent), and the writes that
  // do more than tail-call one function are kept out of line.
  [[gnu::always_inline]] void writeThr(std::uint8_t v);
  [[gnu::noinline]] void thrWrittenIdle(bool threBefore);
  void writeIer(std::uint8_t v);
  void writeFcr(std::uint8_t v);
  [[gnu::noinline]] void writeLcr(std::uint8_t v);
  [[gnu::noinline]] void writeMcr(std::uint8_t v);
  [[gnu::noinline]] void setDivisor(std::uint16_t d);
  // After a write to FCTR, TXTRG or RXTRG.
  [[gnu::noinline]] void triggersWritten();

  // fifo_ ? kFifoSize : 1, kept with the triggers (every FCR write refreshes them).
  std::size_t capacity() const { return capacity_; }
  std::size_t rxTrigger() const { return rxTrigger_; }
  std::size_t txTrigger() const { return txTrigger_; }
  // FCR, FCTR, TXTRG and RXTRG make the trigger levels; they are kept ready
  // because every change of the causes compares the receive FIFO with one.
  // So are whether a receive time-out can come (timeoutCan_) and ISR's
  // FIFO bits (isrFifos_).
  void refreshTriggers();
  void startTransmitter();
  // startTransmitter once it has a byte to send; apart, so that its checks,
  // mostly made while a character is shifting out, need no stack frame.
  [[gnu::noinline]] void shiftNext();
  // A byte waits and the transmitter can send it: powered, and the baud
  // generator running (divisor 0 stands it still).
  bool canShiftNext() const { return powered_ && !tx_.empty() && format_.running(); }
  [[gnu::always_inline]] void shiftNextInPlace();
  void transmitterDone();
  [[gnu::noinline]] void transmitterDoneAfterArrivals();
  [[gnu::noinline, gnu::flatten]] void shiftNextAfterCharacter();
  [[gnu::flatten]] void received(const RxChar& c);
  [[gnu::noinline]] void receivedStored(const RxChar& c);
  std::uint8_t countErrors(const RxChar& c);
  [[gnu::noinline]] void store(RxEntry e);
  void driveOutputs();
  void modemInputsChanged();
  std::uint8_t modemInputs() const;
  void lineFormatChanged();
  // LCR, the divisor latch and the prescaler make the line format; it is kept
  // ready because every side effect asks for the character time.
  void refreshFormat();

  Scheduler& sched_;
  std::uint8_t* int0_;
  std::uint8_t int0Bit_;
  Callback<void()> int0Changed_;
  Connector connector_;
  // The transmitter's output before the loopback switch. Outside loopback
  // nothing listens to it or reads its past, so a frame written there would
  // only replace its plan: the last frame waits until the line is looked at,
  // through internalTx(). It is the last write to the TX pin, which only the
  // channel writes (and every other write looks at internalTx() first), so
  // the channel notes only the frame's start (kNoFrame: none waits).
  static constexpr Nanos kNoFrame = ~Nanos{0};
  Waveform internalTx_{true};
  Nanos internalFrameAt_ = kNoFrame;
  Waveform& internalTx();
  FrameReceiver receiver_;

  std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, spr_ = 0, fctr_ = 0, efr_ = 0;
  std::uint8_t txtrg_ = 0, rxtrg_ = 0, fcrTriggers_ = 0;
  std::uint8_t xoff1_ = 0, xoff2_ = 0, xon1_ = 0, xon2_ = 0;
  std::uint16_t divisor_;
  bool fifo_ = false;
  std::size_t rxTrigger_ = 1, txTrigger_ = 1;

  LineFormat format_;
  FrameEncoder encoder_;  // for format_
  Nanos charTime_ = 0;
  Nanos timeoutSpan_ = 0;  // the receive time-out's silence: four character times
  // A receive time-out can come: FIFOs on and the baud generator running
  // (kept with the format and the triggers, which every FCR write refreshes).
  bool timeoutCan_ = false;
  // Powered, RDI on and a receive time-out can come: the receive side's
  // common state, asked at every character received (kept with what makes
  // it: power, IER, the format and the triggers).
  bool plainArrivals_ = false;
  // Powered, the baud generator running, no break and no loopback: the
  // transmitter's common state, asked at every character sent (kept with the
  // format, which LCR and MCR writes refresh, and power).
  bool plainTransmit_ = false;
  void refreshPlainTransmit() {
    plainTransmit_ = powered_ && format_.running() && !(lcr_ & xr::LCR_BREAK) && !(mcr_ & xr::MCR_LOOP);
  }
  void refreshPlainArrivals() { plainArrivals_ = powered_ && (ier_ & xr::IER_RDI) && timeoutCan_; }
  std::uint8_t isrFifos_ = 0;  // ISR bits 7..6: FIFOs on (kept with the triggers too)
  std::size_t capacity_ = 1;
  RxFifo rx_;
  Ring<std::uint8_t, kFifoSize> tx_;
  std::uint8_t lastRhr_ = 0;
  bool overrun_ = false;
  bool threPending_ = false;
  bool shifting_ = false;
  static void receivedFrom(void* channel, const RxChar& c);
  static void arrivalPlannedFrom(void* channel);
  static void txDoneEvent(void* channel);
  static void timeoutEvent(void* channel);
  Scheduler::Timer txDone_;  // the character in the shift register has left
  Nanos rxActivity_ = 0;  // last character received or RHR read
  Scheduler::Timer timeout_;  // the receive time-out passes (armed while RDI is enabled)
  Nanos timeoutAt_ = 0;
  bool timedOut_ = false;  // the time-out was raised and RHR not read since
  std::uint8_t msrDelta_ = 0;
  std::uint8_t msrLines_ = 0;  // MSR bits 7..4 as last seen
  std::uint8_t isr_ = 0x01;
  std::uint8_t rxCause_ = xr::ISR_NONE;  // the receive causes at the last updateInterrupt
  bool powered_ = true;
  ChannelCounters counters_;
};

}  // namespace qx::sim
