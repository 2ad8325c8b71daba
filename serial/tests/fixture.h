// The small test machine for QXSERIAL: one hosted platform, the boards a test
// asks for, and the driver loaded on it.
//
// Derive a test from SerialTest (TEST_F(SerialTest, ...) or a subclass). The
// constructor makes the platform current and loads the driver
// (Sys_Dynamic_Device_Init through QxSerialControl, with the driver's data as a
// fresh load finds it); the destructor unloads it (Sys_Dynamic_Device_Exit).
// A subclass that calls SerialTest(false) starts with the driver unloaded and
// uses loadDriver() (returns the control procedure's answer) and
// unloadDriver() itself. faults() is the platform's fault injection.
//
// Building the machine
//   Board& b = addBoard(BoardModel::XR17C154, /*irq*/ 10);
//       a board on the bus at its own physical address (physOf(b)), a board
//       device node (boardNode(b)) with the allocated window and interrupt,
//       and a register tap (below) between the bus and the board.
//   DEVNODE n = addPortNode(b, channel, trigger, windowLength);
//       a child node of the board with the allocated configuration the
//       enumerator would give (window from the board's base to the end of the
//       channel's block, the board's interrupt) and TriggerLevel in its
//       software key (std::nullopt: no value at all). kTrigger = 10 08 00 00.
//   announce(n, "COM5")      VCOMM calls DriverControl for the node.
//   addPort(b, channel, "COM5", trigger)   the two steps together.
//   PortRecord* record("COM5")   the newest record of that name, or null.
//
// Using a port as a client
//   PortData* p = open("COM5", &error);  through VCOMM; on success the port is
//       marked open in ValidPortData, as the port manager marks it.
//   setup(p, rx, tx)  PortSetup with driver-allocated queues of those sizes.
//   configure(p, baud, byteSize, parity, stopBits, bitMask)  PortSetCommState
//       with every field taken (action mask kAllFields).
//   openReady("COM5"[, baud])  open + setup(1024, 1024) + configure, each
//       asserted. TriggerLevel 10 08 gives RX trigger 8 and TX burst 16.
//   close(p)          PortClose through VCOMM.
//   call(p, &PORTFUNCTIONS::pPortRead, buf, n, &got)  any port function.
//   buffer(n)         a client buffer in the ring-0 heap (queues, writes).
//   Notifier()        a client notification procedure that records every
//       call in `notices` (port, reference data, code, events, time);
//       noticesOf(CN_RECEIVE) filters them.
//
// Wires and far ends
//   nullModem(b, 0, b, 1), loopback(b, 2), peer(b, 3[, format, options]).
//
// Time (virtual; interrupts and time-outs are delivered as it passes)
//   now(), run(dt), runMs(ms), runUntil(pred, limit) → whether pred came true
//   (checked every 50 µs). pollEvery(period, fn) calls fn at every sync point
//   until it returns false, to watch driver state between platform calls.
//
// Registers
//   uart(b, ch)       the channel model: peekIsr(), peekLsr(), rxCount(), ...
//   reg(b, ch, off)   a channel register read straight from the board (the
//       chip's side effects included: use it for IER, LCR, MCR, FCTR, EFR).
//   RegAt(ch, off)    a channel register's offset in the board window.
//   tap(b).accesses   every register access the driver made, in order, with
//       the offset in the board window, the value and the time; writesTo(ch,
//       reg), readsOf(ch, reg), int0Reads(), clear(); tap(b).onAccess is
//       called after each access, e.g. to change the world at an exact point;
//       tap(b).readValue, when set, gives the value a read returns instead of
//       the board's (a chip fault the model cannot make).
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/driver.h"
#include "sim/board/board.h"
#include "sim/board/cable.h"
#include "sim/board/endpoint.h"
#include "sim/win9x/platform.h"

namespace qx::serial::test {

using sim::Board;
using sim::BoardModel;
using sim::Nanos;
using sim::kMicro;
using sim::kMilli;
using sim::kSecond;

// Offset of a channel register in the board window.
constexpr std::uint32_t RegAt(int channel, std::uint32_t reg) {
  return static_cast<std::uint32_t>(channel) * CHANNEL_BLOCK + reg;
}

// Records what the driver writes to a board's registers on the way from the
// bus to the board; reads pass through unlogged except for their count.
class RegisterTap final : public sim::MmioDevice {
 public:
  struct Access {
    std::uint32_t offset;  // from the board's base
    std::uint8_t value;    // written, or what the read returned
    bool write;
    Nanos at;
  };
  RegisterTap(Board& board, sim::Scheduler& sched) : board_(board), sched_(sched) {}
  std::uint8_t read8(std::uint32_t offset) override;
  void write8(std::uint32_t offset, std::uint8_t value) override;

  std::vector<Access> accesses;  // every access in order
  // Called after each access, e.g. to change the world at an exact point.
  std::function<void(const Access&)> onAccess;
  // Given the offset and the board's value, the value the read returns.
  std::function<std::uint8_t(std::uint32_t offset, std::uint8_t value)> readValue;
  void clear() { accesses.clear(); }
  // The values written to, or read from, one register of one channel, in order.
  std::vector<std::uint8_t> writesTo(int channel, std::uint32_t reg) const { return values(channel, reg, true); }
  std::vector<std::uint8_t> readsOf(int channel, std::uint32_t reg) const { return values(channel, reg, false); }
  std::size_t int0Reads() const;

 private:
  std::vector<std::uint8_t> values(int channel, std::uint32_t reg, bool write) const;
  Board& board_;
  sim::Scheduler& sched_;
};

struct Notice {
  PortData* port;
  DWORD refData;
  DWORD code;
  DWORD events;
  Nanos at;
};

class SerialTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<std::uint8_t>;
  static inline const Bytes kTrigger{0x10, 0x08, 0x00, 0x00};
  static constexpr DWORD kAllFields = 0x0001FFFF;

  // load = false leaves the driver unloaded, for tests of its initialisation.
  explicit SerialTest(bool load = true);
  ~SerialTest() override;

  // A fresh image of the driver (its data zero) and Sys_Dynamic_Device_Init;
  // the control procedure's answer. unloadDriver sends Sys_Dynamic_Device_Exit.
  DWORD loadDriver();
  void unloadDriver();

  // --- the machine ---
  Board& addBoard(BoardModel model = BoardModel::XR17C154, int irq = 10);
  DEVNODE addPortNode(Board& board, int channel, std::optional<Bytes> trigger = kTrigger,
                      std::optional<DWORD> windowLength = std::nullopt);
  void announce(DEVNODE node, const std::string& name);
  DEVNODE addPort(Board& board, int channel, const std::string& name, std::optional<Bytes> trigger = kTrigger);
  PortRecord* record(const std::string& name);
  DEVNODE boardNode(const Board& board) const;
  std::uint32_t physOf(const Board& board) const;
  int irqOf(const Board& board) const { return board.pci().irq; }
  RegisterTap& tap(const Board& board);
  sim::UartChannel& uart(Board& board, int channel) { return board.channel(channel); }
  std::uint8_t reg(Board& board, int channel, std::uint32_t offset) {
    return board.read8(RegAt(channel, offset));
  }

  // --- the client ---
  PortData* open(const std::string& name, LONG* error = nullptr);
  bool setup(PortData* port, DWORD rxSize = 1024, DWORD txSize = 1024);
  bool configure(PortData* port, DWORD baud = 115200, BYTE byteSize = 8, BYTE parity = 0, BYTE stopBits = 0,
                 DWORD bitMask = fBinary);
  // 115200 8N1 binary, then whatever `adjust` changes, applied with every field taken.
  bool configure(PortData* port, const std::function<void(_DCB&)>& adjust);
  PortData* openReady(const std::string& name, DWORD baud = 115200);
  BOOL close(PortData* port);
  template <class R, class... Params, class... Args>
  R call(PortData* port, R (*PORTFUNCTIONS::*slot)(PortData*, Params...), Args&&... args) {
    return platform.vcomm().call(port, slot, std::forward<Args>(args)...);
  }
  sim::win9x::Platform::Buffer buffer(std::size_t size) { return platform.buffer(size); }

  static NOTIFY_PROC Notifier() { return &RecordNotice; }
  std::vector<Notice> notices;
  std::vector<Notice> noticesOf(DWORD code) const;

  // --- wires ---
  sim::NullModemCable& nullModem(Board& a, int channelA, Board& b, int channelB);
  sim::LoopbackPlug& loopback(Board& board, int channel);
  sim::ScriptedPeer& peer(Board& board, int channel, std::optional<sim::LineFormat> format = std::nullopt,
                          sim::ScriptedPeer::Options options = {});

  // --- time ---
  Nanos now() const { return const_cast<sim::win9x::Platform&>(platform).now(); }
  void run(Nanos dt) { platform.advanceBy(dt); }
  void runMs(unsigned ms) { run(ms * kMilli); }
  bool runUntil(const std::function<bool()>& pred, Nanos limit);
  // Calls fn at every sync point (every `period` of virtual time) until it
  // returns false: a way to watch driver state between two platform calls.
  void pollEvery(Nanos period, std::function<bool()> fn);

  sim::win9x::Platform platform;
  sim::win9x::CurrentPlatform current{platform};
  sim::win9x::Faults& faults() { return platform.faults(); }

 private:
  struct BoardSlot {
    std::unique_ptr<Board> board;
    std::unique_ptr<RegisterTap> tap;
    std::uint32_t phys;
    DEVNODE node;
  };
  const BoardSlot& slotOf(const Board& board) const;
  void schedulePoll(Nanos delay, Nanos period, std::shared_ptr<std::function<bool()>> fn);
  static void RecordNotice(PortData* port, DWORD refData, DWORD code, DWORD events);
  static inline SerialTest* active_ = nullptr;

  std::vector<BoardSlot> boards_;
  std::vector<std::unique_ptr<sim::ScriptedPeer>> peers_;
  std::vector<std::unique_ptr<sim::Cable>> cables_;  // after the peers: destroyed first
  int nodes_ = 0;
};

// One open port, COM5 on channel 0 of a four-port board, with a scripted peer on
// its connector: the machine of the receive, read and purge tests.
class PeerPortTest : public SerialTest {
 protected:
  // Opens COM5 with a receive ring of rxSize bytes at 115200 8N1 binary, with
  // whatever `adjust` changes in the settings.
  void OpenPort(const std::function<void(_DCB&)>& adjust, DWORD rxSize = 1024,
                std::optional<sim::LineFormat> peerFormat = std::nullopt, sim::ScriptedPeer::Options options = {}) {
    addPort(board, 0, "COM5");
    far = &peer(board, 0, peerFormat, options);
    port = open("COM5");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(setup(port, rxSize, 1024));
    ASSERT_TRUE(configure(port, adjust)) << "dwLastError " << static_cast<LONG>(port->dwLastError);
    rec = RecordOf(port);
  }

  // BitMask and the flow-control limits only.
  void OpenPort(DWORD bitMask, DWORD rxSize, DWORD xonLim, DWORD xoffLim) {
    OpenPort(
        [&](_DCB& dcb) {
          dcb.BitMask = bitMask;
          dcb.XonLim = xonLim;
          dcb.XoffLim = xoffLim;
        },
        rxSize);
  }

  // The peer sends s; time passes until it has arrived and the receive
  // time-out has taken the FIFO's remainder.
  void Send(std::string_view s) {
    far->send(s);
    run(static_cast<Nanos>(s.size() + 8) * 100 * kMicro);
  }

  Board& board = addBoard();
  sim::ScriptedPeer* far = nullptr;
  PortData* port = nullptr;
  PortRecord* rec = nullptr;
};

}  // namespace qx::serial::test
