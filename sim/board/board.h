// An XR17C152/XR17C154 PCI serial board: one memory window with two or four UART
// channels and the global block, one shared level-triggered interrupt.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/channel.h"
#include "sim/core/bus.h"
#include "sim/core/irq.h"
#include "sim/core/scheduler.h"

namespace qx::sim {

enum class BoardModel { XR17C152, XR17C154 };

// Subsystem ids the package's tables name (SUBSYS_ order: subsystem device id in the
// high half, subsystem vendor id in the low half).
constexpr std::array<std::uint32_t, 3> kKnownSubsystemIds{0x60017C3A, 0x60027C3A, 0x60037C3A};

// What the PCI configuration space tells the machine's PnP boot about a board.
struct PciIdentity {
  std::uint16_t vendorId = 0x13A8;
  std::uint16_t deviceId = 0;
  std::uint32_t subsystemId = 0;
  std::uint8_t revision = 0;
  std::uint32_t barLength = 0;  // one memory BAR
  int irq = 0;                  // the line the board's INTx is routed to
  int channels = 0;

  std::uint16_t subsystemDeviceId() const { return static_cast<std::uint16_t>(subsystemId >> 16); }
  std::uint16_t subsystemVendorId() const { return static_cast<std::uint16_t>(subsystemId & 0xFFFF); }
};

struct BoardConfig {
  BoardModel model = BoardModel::XR17C154;
  std::uint32_t subsystemId = kKnownSubsystemIds[0];
  std::uint8_t revision = 0;
  int irq = 10;
  std::string name = "board0";  // prefixes connector and trace names: board0.ch1
  // Characters a channel can take when it is next looked at are not given an
  // event of their own (UartChannel::takeArrivals). Off, every character is
  // taken at its stop bit by an event: the tests compare the two.
  bool planArrivals = true;
};

class Board final : public MmioDevice {
 public:
  Board(Scheduler& sched, InterruptLines& lines, BoardConfig config);
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const PciIdentity& pci() const { return pci_; }
  const std::string& name() const { return name_; }
  int channelCount() const { return pci_.channels; }
  UartChannel& channel(int n);
  Connector& connector(int n) { return channel(n).connector(); }

  // Offsets are from the start of the board's window. Anything the board does not
  // decode reads 0xFF.
  std::uint8_t read8(std::uint32_t offset) override;
  void write8(std::uint32_t offset, std::uint8_t value) override;
  // The channels' registers, one block per channel, for the way of a
  // register access that need not come through read8 and write8.
  RegisterBlocks registerBlocks() const override;

  // Pulls the board out of the running machine: the window reads 0xFF, writes are
  // ignored, the interrupt is released and the connectors go quiet.
  void remove();
  bool present() const { return present_; }

  // INT0 as a read would return it (reading has no side effects anyway).
  std::uint8_t int0() const;
  bool interruptAsserted() const { return irqOut_.asserted(); }
  // The board's interrupt output over time, for traces.
  Waveform& interruptLine();

 private:
  // Accesses other than to a channel register.
  std::uint8_t readOther(std::uint32_t offset) const;
  void writeOther(std::uint32_t offset, std::uint8_t value);
  std::uint8_t readGlobal(std::uint32_t offset) const;
  void writeGlobal(std::uint32_t offset, std::uint8_t value);
  // The line's level from INT0 and presence.
  static void int0Changed(void* board);
  [[gnu::always_inline]] void driveInterrupt();
  [[gnu::noinline]] void setInterruptShown(bool assert);

  Scheduler& sched_;
  InterruptLines::Source irqOut_;  // the board's INTA#
  PciIdentity pci_;
  std::string name_;
  std::array<std::unique_ptr<UartChannel>, 4> channels_;  // the first pci_.channels
  // A pulled board's channel registers: they read as the floating bus and
  // take no writes, as every other offset of its window.
  class FloatingRegisters final : public RegisterBlock {
   public:
    std::uint8_t read(std::uint32_t) override;
    void write(std::uint32_t, std::uint8_t) override {}
  };
  FloatingRegisters floating_;
  // What registerBlocks() hands out: the channels, and floating_ in their
  // place once the board is pulled.
  std::array<RegisterBlock*, 4> registerBlocks_{};
  bool present_ = true;
  // The offsets the board decodes: its window while present, none once pulled.
  std::uint32_t decoded_ = 0;
  std::uint8_t pendingChannels_ = 0;  // INT0 of a present board, kept by the channels
  // What a read of INT0 returns, which registerBlocks() offers as its
  // mirrored register: the channels' byte, and the floating bus's once the
  // board is pulled.
  const std::uint8_t* int0Read_ = &pendingChannels_;
  // Until someone asks for the line (a trace, a test) nothing reads its past
  // or listens to it, so each edge would only replace its plan: the edges
  // then note only the time of the last one, written when the line is asked
  // for, and from then on every edge is written as it comes.
  Waveform irqWave_{false};
  bool irqWaveShown_ = false;
  bool irqEdgeUnwritten_ = false;
  Nanos irqLastEdge_ = 0;
  std::uint8_t mode8x_ = 0, rega_ = 0, sleep_ = 0, regb_ = 0;
  std::array<std::uint8_t, 4> timer_{};
  std::array<std::uint8_t, 5> mpio_{};
};

}  // namespace qx::sim
