#include "sim/board/board.h"

#include <stdexcept>

#include "sim/board/model_choices.h"
#include "sim/board/registers.h"

namespace qx::sim {

using namespace xr;

static int checkedIrq(const BoardConfig& config) {
  if (config.irq < 0 || config.irq >= InterruptLines::kCount)
    throw std::invalid_argument("board " + config.name + ": no interrupt line " + std::to_string(config.irq));
  return config.irq;
}

Board::Board(Scheduler& sched, InterruptLines& lines, BoardConfig config)
    : sched_(sched), irqOut_(lines, checkedIrq(config)), name_(std::move(config.name)) {
  const bool four = config.model == BoardModel::XR17C154;
  pci_.deviceId = four ? 0x0154 : 0x0152;
  pci_.subsystemId = config.subsystemId;
  pci_.revision = config.revision;
  pci_.barLength = four ? choice::kWindow154 : choice::kWindow152;
  pci_.irq = config.irq;
  pci_.channels = four ? 4 : 2;
  decoded_ = pci_.barLength;
  for (int n = 0; n < pci_.channels; ++n)
    channels_[static_cast<std::size_t>(n)] = std::make_unique<UartChannel>(
        sched_, name_ + ".ch" + std::to_string(n), &pendingChannels_, static_cast<std::uint8_t>(1u << n),
        &Board::int0Changed, this, config.planArrivals);
  for (int n = 0; n < pci_.channels; ++n)
    registerBlocks_[static_cast<std::size_t>(n)] = channels_[static_cast<std::size_t>(n)].get();
}

Board::~Board() {
  irqOut_.drive(false);
  for (auto& c : channels_) c.reset();
}

UartChannel& Board::channel(int n) {
  if (n < 0 || n >= pci_.channels)
    throw std::out_of_range("board " + name_ + " has no channel " + std::to_string(n));
  return *channels_[static_cast<std::size_t>(n)];
}

// Every interrupt handler on the line reads INT0 first; each channel keeps its
// bit there as its interrupt changes, so the read needs no pass over the
// channels.
std::uint8_t Board::int0() const { return present_ ? pendingChannels_ : 0; }

// The channels call this only when INT0 becomes zero or non-zero; the board's
// removal too.
void Board::int0Changed(void* board) { static_cast<Board*>(board)->driveInterrupt(); }

// An edge without a trace only notes its time, which needs no stack frame;
// one that a reader sees is written out of line.
inline void Board::driveInterrupt() {
  const bool assert = present_ && pendingChannels_ != 0;
  if (assert == irqOut_.asserted()) return;
  if (irqWaveShown_) [[unlikely]]
    return setInterruptShown(assert);
  irqLastEdge_ = sched_.now();
  irqEdgeUnwritten_ = true;
  irqOut_.drive(assert);
}

void Board::setInterruptShown(bool assert) {
  irqWave_.set(sched_.now(), assert);
  irqOut_.drive(assert);
}

// The line as its edges would have left it: without readers every write
// replaced the plan, so the last edge alone is that plan.
Waveform& Board::interruptLine() {
  if (!irqWaveShown_) {
    irqWaveShown_ = true;
    if (irqEdgeUnwritten_) irqWave_.set(irqLastEdge_, irqOut_.asserted());
  }
  return irqWave_;
}

// The register calls send channel registers straight to the channels (see
// registerBlocks), so the read that comes here as a rule is INT0's, which
// every interrupt handler on the line makes first: it is recognised first.
// Then the channel registers (a tap in front of the board, or an access
// before the register calls have their route), with one compare of the
// offset within its block, the global block lying in channel 0's block above
// its registers.
std::uint8_t Board::read8(std::uint32_t offset) {
  if (offset == INT0) [[likely]]
    return *int0Read_;
  const std::uint32_t reg = offset % kChannelStride;
  if (offset < decoded_ && reg < kChannelRegs) [[likely]]
    return channels_[offset / kChannelStride]->read(reg);
  return readOther(offset);
}

void Board::write8(std::uint32_t offset, std::uint8_t value) {
  const std::uint32_t reg = offset % kChannelStride;
  if (offset < decoded_ && reg < kChannelRegs) [[likely]]
    return channels_[offset / kChannelStride]->write(reg, value);
  writeOther(offset, value);
}

// The channel blocks hold the channels' registers at their start and take
// the whole window, the global block lying in channel 0's block above its
// registers. INT0, read for every port at every pass of a handler, is the
// byte the channels keep.
RegisterBlocks Board::registerBlocks() const {
  static_assert(kChannelStride * 4 == choice::kWindow154 && kChannelStride * 2 == choice::kWindow152);
  return {kChannelStride, kChannelRegs, static_cast<std::uint32_t>(pci_.channels), registerBlocks_.data(), INT0,
          &int0Read_};
}

static constexpr std::uint8_t kFloatingBus = choice::kFloatingBusRead;

std::uint8_t Board::FloatingRegisters::read(std::uint32_t) { return kFloatingBus; }

// Every interrupt handler on the line reads INT0 first.
std::uint8_t Board::readOther(std::uint32_t offset) const {
  if (!present_ || offset >= pci_.barLength) return choice::kFloatingBusRead;
  if (offset == INT0) return int0();
  if (offset >= kGlobalFirst && offset <= kGlobalLast) return readGlobal(offset);
  return choice::kUnimplementedRead;
}

void Board::writeOther(std::uint32_t offset, std::uint8_t value) {
  if (!present_ || offset >= pci_.barLength) return;
  if (offset >= kGlobalFirst && offset <= kGlobalLast) writeGlobal(offset, value);
}

std::uint8_t Board::readGlobal(std::uint32_t offset) const {
  switch (offset) {
    case INT0: return int0();
    case INT1:
    case INT2:
    case INT3: {
      // Three cause bits per channel, channel 0 in the lowest bits of INT1.
      std::uint32_t codes = 0;
      // A code can straddle two registers: ISR 0x0C on channel 2 gives 6 << 6 = 0x180, read as
      // 0x80 in INT1 and 0x01 in INT2.
      for (int n = 0; n < pci_.channels; ++n)
        codes |= static_cast<std::uint32_t>((channels_[static_cast<std::size_t>(n)]->peekIsr() >> 1) & 0x07) << (3 * n);
      return static_cast<std::uint8_t>(codes >> (8 * (offset - INT1)));
    }
    case TIMERCNTL:
    case TIMER:
    case TIMERLSB:
    case TIMERMSB: return timer_[offset - TIMERCNTL];
    case MODE8X: return mode8x_;
    case REGA: return rega_;
    case RESET: return 0;
    case SLEEP: return sleep_;
    case DREV: return choice::kDrev;
    case DVID: return pci_.channels == 4 ? choice::kDvid154 : choice::kDvid152;
    case REGB: return regb_;
    default: return mpio_[offset - MPIOINT];
  }
}

void Board::writeGlobal(std::uint32_t offset, std::uint8_t value) {
  switch (offset) {
    case TIMERCNTL:
    case TIMER:
    case TIMERLSB:
    case TIMERMSB: timer_[offset - TIMERCNTL] = value; return;
    case MODE8X: mode8x_ = value; return;
    case REGA: rega_ = value; return;
    case SLEEP: sleep_ = value; return;
    case REGB: regb_ = value; return;
    case MPIOINT:
    case MPIOLVL:
    case MPIO3T:
    case MPIOINV:
    case MPIOSEL: mpio_[offset - MPIOINT] = value; return;
    default: return;  // INT0..INT3, RESET, DREV, DVID: nothing to store
  }
}

void Board::remove() {
  if (!present_) return;
  present_ = false;
  decoded_ = 0;
  registerBlocks_.fill(&floating_);
  int0Read_ = &kFloatingBus;
  for (int n = 0; n < pci_.channels; ++n) channels_[static_cast<std::size_t>(n)]->powerDown();
  driveInterrupt();
}

}  // namespace qx::sim
