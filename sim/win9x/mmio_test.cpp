// Register accesses keep the way to the device of the access before; these
// cases change the device under that way and check that every access still
// reaches the device that decodes its address, and is counted.
#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

constexpr std::uint32_t kPhys = 0xFEB0'0000;

// One linear window over two devices side by side.
struct Route : PlatformTest {
  Route() : a(p.lines(), 9), b(p.lines(), 10) {
    p.bus().map(kPhys, 0x400, a);
    p.bus().map(kPhys + 0x400, 0x400, b);
    regs = _MapPhysToLinear(kPhys, 0x800, 0);
    a.regs[2] = 0xA2;
    b.regs[2] = 0xB2;
  }
  ToyDevice a, b;
  DWORD regs;
};

TEST_F(Route, EachAccessReachesTheDeviceThatDecodesIt) {
  struct Step {
    std::uint32_t offset;
    std::uint8_t expected;
  };
  // Back and forth across the border, and twice in a row on either side.
  for (const Step& s : {Step{2, 0xA2}, Step{2, 0xA2}, Step{0x402, 0xB2}, Step{0x402, 0xB2}, Step{2, 0xA2},
                        Step{0x3FF, 0}, Step{0x400, 0}, Step{0x402, 0xB2}})
    EXPECT_EQ(_Reg_Read_Byte(regs + s.offset), s.expected) << "offset " << s.offset;
  _Reg_Write_Byte(regs + 0x400, 0x5B);
  _Reg_Write_Byte(regs, 0x5A);
  EXPECT_EQ(a.regs[0], 0x5A);
  EXPECT_EQ(b.regs[0], 0x5B);
  EXPECT_EQ(p.mmio().windowAccesses(kPhys), (AccessCount{8, 2}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 0), (AccessCount{3, 1}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 1), (AccessCount{1, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 2), (AccessCount{4, 1}));
}

TEST_F(Route, ADeviceTakenOffTheBusIsNotReachedAgain) {
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x402), 0xB2);
  p.bus().unmap(b);
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x402), 0xFF);  // floats
  _Reg_Write_Byte(regs + 0x400, 1);
  EXPECT_EQ(b.regs[0], 0);
  ToyDevice c(p.lines(), 11);
  c.regs[2] = 0xC2;
  p.bus().map(kPhys + 0x400, 0x400, c);
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x402), 0xC2);
  EXPECT_EQ(p.mmio().windowAccesses(kPhys), (AccessCount{3, 1}));
}

// Boards on a shared interrupt line are visited in turn. More boards than the
// platform keeps ways to: each access still reaches its own board and is
// counted in its own window.
TEST_F(Route, ManyBoardsInTurnEachReachTheirOwn) {
  constexpr std::uint32_t kBase = 0xFEC0'0000;
  constexpr int kBoards = 10;
  std::vector<std::unique_ptr<ToyDevice>> boards;
  std::vector<DWORD> windows;
  for (int i = 0; i < kBoards; ++i) {
    boards.push_back(std::make_unique<ToyDevice>(p.lines(), 9));
    boards.back()->regs[3] = static_cast<std::uint8_t>(0x30 + i);
    const std::uint32_t phys = kBase + 0x1000 * static_cast<std::uint32_t>(i);
    p.bus().map(phys, 0x800, *boards.back());
    windows.push_back(_MapPhysToLinear(phys, 0x800, 0));
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kBoards; ++i) {
      EXPECT_EQ(_Reg_Read_Byte(windows[i] + 3), 0x30 + i) << "board " << i << ", round " << round;
      _Reg_Write_Byte(windows[i] + 4, static_cast<BYTE>(round));
    }
  for (int i = 0; i < kBoards; ++i) {
    EXPECT_EQ(boards[i]->regs[4], 2) << "board " << i;
    EXPECT_EQ(p.mmio().windowAccesses(kBase + 0x1000 * static_cast<std::uint32_t>(i)), (AccessCount{3, 3}));
  }
}

// A device event that runs at a register access's sync point takes the device
// off the bus: the access itself, which comes after the sync point, floats.
TEST_F(Route, AnAccessAfterAnEventThatUnmapsItsDeviceFloats) {
  EXPECT_EQ(_Reg_Read_Byte(regs + 2), 0xA2);
  p.scheduler().after(1, [&] { p.bus().unmap(a); });
  EXPECT_EQ(_Reg_Read_Byte(regs + 2), 0xFF);
}

// A device of two 0x200-byte blocks with four registers each at their start,
// which it offers as register blocks; the rest of its window reads 0xD0 and
// takes no writes, and accesses there are noted.
class BlockDevice : public MmioDevice {
 public:
  struct Block final : RegisterBlock {
    std::uint8_t read(std::uint32_t reg) override { return regs[reg]; }
    void write(std::uint32_t reg, std::uint8_t v) override { regs[reg] = v; }
    std::array<std::uint8_t, 4> regs{};
  };
  std::uint8_t read8(std::uint32_t off) override {
    if (off % Mmio::kBlock < 4) return table[off / Mmio::kBlock]->read(off % Mmio::kBlock);
    decoded.push_back(off);
    return 0xD0;
  }
  void write8(std::uint32_t off, std::uint8_t v) override {
    if (off % Mmio::kBlock < 4) return table[off / Mmio::kBlock]->write(off % Mmio::kBlock, v);
    decoded.push_back(off);
  }
  RegisterBlocks registerBlocks() const override { return {Mmio::kBlock, 4, 2, table.data()}; }
  std::array<Block, 2> blocks;
  std::array<RegisterBlock*, 2> table{&blocks[0], &blocks[1]};
  std::vector<std::uint32_t> decoded;
};

TEST(RegisterBlocks, TheirRegistersGoToTheBlockAndTheRestToTheDevice) {
  Platform p;
  CurrentPlatform current(p);
  BlockDevice d;
  p.bus().map(kPhys, 0x400, d);
  const DWORD regs = _MapPhysToLinear(kPhys, 0x400, 0);
  _Reg_Write_Byte(regs + 0x203, 0x23);
  _Reg_Write_Byte(regs + 1, 0x01);
  EXPECT_EQ(d.blocks[1].regs[3], 0x23);
  EXPECT_EQ(d.blocks[0].regs[1], 0x01);
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x203), 0x23);
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x204), 0xD0);  // past the block's registers
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x80), 0xD0);
  _Reg_Write_Byte(regs + 0x3FF, 0);
  EXPECT_EQ(d.decoded, (std::vector<std::uint32_t>{0x204, 0x80, 0x3FF}));
  // The device's table decides where an access goes at every access.
  BlockDevice::Block other;
  other.regs[3] = 0x77;
  d.table[1] = &other;
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x203), 0x77);
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 0), (AccessCount{1, 1}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 1), (AccessCount{3, 2}));
}

// Two boards with register blocks on a shared line, each in its own window:
// the handler reads each board's global register in turn and serves a
// channel of one or the other in between. Every access reaches its own
// board's register and is counted there; a board taken off the bus is not
// reached again, whichever of the two it was on the way before.
// Two boards, each in its own window 0x1000 apart from kPhys on, with
// channel register 2 of their second block reading 0xA2 and 0xA3.
template <class Device>
std::array<DWORD, 2> MapTwoBoards(Platform& p, std::array<Device, 2>& boards) {
  std::array<DWORD, 2> windows{};
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const std::uint32_t phys = kPhys + 0x1000 * static_cast<std::uint32_t>(i);
    p.bus().map(phys, 0x400, boards[i]);
    windows[i] = _MapPhysToLinear(phys, 0x400, 0);
    boards[i].blocks[1].regs[2] = static_cast<std::uint8_t>(0xA2 + i);
  }
  return windows;
}

TEST(RegisterBlocks, TwoBoardsReadInTurnEachReachTheirOwn) {
  Platform p;
  CurrentPlatform current(p);
  std::array<BlockDevice, 2> boards;
  const std::array<DWORD, 2> windows = MapTwoBoards(p, boards);
  struct Step {
    int board;
    std::uint32_t offset;  // 0x80: the global register, outside the blocks
    std::uint8_t expected;
  };
  const Step steps[] = {
      {0, 0x80, 0xD0},  {1, 0x80, 0xD0},  {0, 0x80, 0xD0},  {1, 0x80, 0xD0},  // a pass, then another
      {0, 0x202, 0xA2}, {0, 0x202, 0xA2}, {1, 0x80, 0xD0},  {0, 0x202, 0xA2},  // serving board 0
      {1, 0x202, 0xA3}, {1, 0x202, 0xA3}, {0, 0x80, 0xD0},  {1, 0x202, 0xA3},  // serving board 1
      {0, 0x80, 0xD0},  {1, 0x80, 0xD0},  {0, 0x202, 0xA2}, {1, 0x202, 0xA3},
  };
  for (const Step& s : steps)
    EXPECT_EQ(_Reg_Read_Byte(windows[s.board] + s.offset), s.expected) << "board " << s.board << ", offset " << s.offset;
  for (std::uint32_t phys : {kPhys, kPhys + 0x1000})
    for (unsigned block : {0u, 1u}) EXPECT_EQ(p.mmio().blockAccesses(phys, block), (AccessCount{4, 0}));
  EXPECT_EQ(boards[0].decoded, (std::vector<std::uint32_t>(4, 0x80)));
  EXPECT_EQ(boards[1].decoded, (std::vector<std::uint32_t>(4, 0x80)));

  // Board 1's way is tried first now and board 0's second: board 0 goes off
  // the bus, then board 1, and neither way is taken again.
  _Reg_Write_Byte(windows[1] + 0x201, 0x11);
  EXPECT_EQ(boards[1].blocks[1].regs[1], 0x11);
  _Reg_Read_Byte(windows[0] + 0x80);
  p.bus().unmap(boards[0]);
  EXPECT_EQ(_Reg_Read_Byte(windows[0] + 0x80), 0xFF);
  EXPECT_EQ(_Reg_Read_Byte(windows[0] + 0x202), 0xFF);
  EXPECT_EQ(_Reg_Read_Byte(windows[1] + 0x202), 0xA3);
  p.bus().unmap(boards[1]);
  _Reg_Write_Byte(windows[1] + 0x201, 0x22);
  EXPECT_EQ(boards[1].blocks[1].regs[1], 0x11);
  EXPECT_EQ(_Reg_Read_Byte(windows[1] + 0x80), 0xFF);
}

// A device of register blocks that mirrors one register outside them, at
// 0x80, in a byte of its own: reads there need not reach read8, which
// answers the same, but every read must see the byte as it is now, and the
// byte the device points at now.
class MirrorDevice : public BlockDevice {
 public:
  std::uint8_t read8(std::uint32_t off) override {
    if (off == 0x80) {
      ++decodedMirror;
      return *mirror;
    }
    return BlockDevice::read8(off);
  }
  RegisterBlocks registerBlocks() const override {
    RegisterBlocks b = BlockDevice::registerBlocks();
    b.mirrorOffset = 0x80;
    b.mirror = &mirror;
    return b;
  }
  std::uint8_t own = 0;
  std::uint8_t other = 0xEE;
  const std::uint8_t* mirror = &own;
  int decodedMirror = 0;
};

TEST(RegisterBlocks, AMirroredRegisterReadsAsItsByteIsNow) {
  Platform p;
  CurrentPlatform current(p);
  MirrorDevice d;
  p.bus().map(kPhys, 0x400, d);
  const DWORD regs = _MapPhysToLinear(kPhys, 0x400, 0);
  struct Step {
    std::uint8_t own;  // the device's byte before the read
    bool moved;        // the device points at its other byte
    std::uint32_t offset;
    std::uint8_t expected;
  };
  // The first access finds the way to the device, through the device.
  EXPECT_EQ(_Reg_Read_Byte(regs + 0x203), 0x00);
  const Step steps[] = {
      {0x00, false, 0x80, 0x00}, {0x05, false, 0x80, 0x05},  // the byte changes between reads
      {0x05, false, 0x81, 0xD0}, {0x05, false, 0x7F, 0xD0},  // its neighbours are the device's
      {0x05, false, 0x280, 0xD0},                            // the same offset in the next block
      {0x05, false, 0x203, 0x00}, {0x0A, false, 0x80, 0x0A},  // after a block register
      {0x0A, true, 0x80, 0xEE},  {0x01, true, 0x80, 0xEE},   // the device points elsewhere
      {0x01, false, 0x80, 0x01},
  };
  for (const Step& s : steps) {
    d.own = s.own;
    d.mirror = s.moved ? &d.other : &d.own;
    EXPECT_EQ(_Reg_Read_Byte(regs + s.offset), s.expected) << "offset " << s.offset << ", byte " << int{s.own};
  }
  // Reads of it are counted as any other; a write goes to the device.
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 0), (AccessCount{8, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 1), (AccessCount{3, 0}));
  _Reg_Write_Byte(regs + 0x80, 0x33);
  EXPECT_EQ(d.decoded, (std::vector<std::uint32_t>{0x81, 0x7F, 0x280, 0x80}));
  EXPECT_EQ(d.decodedMirror, 0);  // every read of it was a load of the byte
}

// A window that starts past the mirrored register, and one that starts
// before it: the mirror is found at the device's own offset in either.
TEST(RegisterBlocks, AMirroredRegisterIsWhereTheDeviceSaysInAnyWindow) {
  Platform p;
  CurrentPlatform current(p);
  MirrorDevice d;
  d.own = 0x42;
  p.bus().map(kPhys, 0x400, d);
  const DWORD second = _MapPhysToLinear(kPhys + 0x200, 0x200, 0);
  EXPECT_EQ(_Reg_Read_Byte(second + 0x80), 0xD0);  // the device's 0x280
  const DWORD whole = _MapPhysToLinear(kPhys, 0x400, 0);
  EXPECT_EQ(_Reg_Read_Byte(whole + 0x80), 0x42);
  EXPECT_EQ(_Reg_Read_Byte(second + 0x80), 0xD0);
  EXPECT_EQ(d.decoded, (std::vector<std::uint32_t>{0x280, 0x280}));
}

// Two boards that mirror their global register on a shared line, and a
// third without one: the handler reads the mirrored register of each in
// turn between runs of channel registers. Each read sees its own board's
// byte as it is now and is counted there; the way to the board before the
// last stays second while its mirrored register is read.
TEST(RegisterBlocks, TwoBoardsMirroredRegistersReadInTurn) {
  Platform p;
  CurrentPlatform current(p);
  std::array<MirrorDevice, 2> boards;
  const std::array<DWORD, 2> windows = MapTwoBoards(p, boards);
  struct Step {
    int board;
    std::uint32_t offset;
    std::uint8_t own;  // the board's mirrored byte before the read
    std::uint8_t expected;
  };
  const Step steps[] = {
      {0, 0x202, 0x00, 0xA2}, {1, 0x80, 0x02, 0x02}, {0, 0x80, 0x01, 0x01}, {1, 0x80, 0x00, 0x00},
      {0, 0x80, 0x03, 0x03},  {1, 0x81, 0x00, 0xD0}, {1, 0x80, 0x04, 0x04}, {0, 0x80, 0x03, 0x03},
      {1, 0x202, 0x04, 0xA3}, {0, 0x80, 0x05, 0x05}, {1, 0x80, 0x06, 0x06}, {0, 0x202, 0x05, 0xA2},
      {1, 0x80, 0x07, 0x07},  {1, 0x280, 0x07, 0xD0}, {0, 0x80, 0x08, 0x08}, {1, 0x80, 0x00, 0x00},
  };
  for (const Step& s : steps) {
    boards[s.board].own = s.own;
    EXPECT_EQ(_Reg_Read_Byte(windows[s.board] + s.offset), s.expected)
        << "board " << s.board << ", offset " << s.offset << ", byte " << int{s.own};
  }
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 0), (AccessCount{5, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 1), (AccessCount{2, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys + 0x1000, 0), (AccessCount{7, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys + 0x1000, 1), (AccessCount{2, 0}));
  EXPECT_EQ(boards[0].decodedMirror, 0);
  EXPECT_EQ(boards[1].decodedMirror, 1);  // the first access to it, which found the way
  EXPECT_EQ(boards[1].decoded, (std::vector<std::uint32_t>{0x81, 0x280}));

  // A board without a mirror is second: the byte just before its window
  // (the end of the window before, where nothing decodes) is no mirror.
  BlockDevice plain;
  const DWORD before = _MapPhysToLinear(kPhys + 0x4000, 0x1000, 0);  // the bus floats there
  p.bus().map(kPhys + 0x8000, 0x400, plain);
  const DWORD third = _MapPhysToLinear(kPhys + 0x8000, 0x400, 0);
  ASSERT_EQ(third, before + 0x1000);
  EXPECT_EQ(_Reg_Read_Byte(third + 1), 0);
  EXPECT_EQ(_Reg_Read_Byte(windows[0] + 0x80), 0x08);
  EXPECT_EQ(_Reg_Read_Byte(third - 1), 0xFF);
  EXPECT_EQ(_Reg_Read_Byte(windows[0] + 0x80), 0x08);
}

// A linear window that starts at the device's second block: its accesses
// reach the device at the device's own offsets.
TEST(RegisterBlocks, AWindowThatStartsInsideTheDevicesWindowReachesItsRegisters) {
  Platform p;
  CurrentPlatform current(p);
  BlockDevice d;
  p.bus().map(kPhys, 0x400, d);
  const DWORD regs = _MapPhysToLinear(kPhys + 0x200, 0x200, 0);
  EXPECT_EQ(_Reg_Read_Byte(regs + 1), 0);
  _Reg_Write_Byte(regs + 2, 5);
  EXPECT_EQ(d.blocks[1].regs[2], 5);
  EXPECT_EQ(_Reg_Read_Byte(regs + 2), 5);
  EXPECT_EQ(_Reg_Read_Byte(regs + 4), 0xD0);
  EXPECT_EQ(d.decoded, (std::vector<std::uint32_t>{0x204}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys + 0x200, 0), (AccessCount{3, 1}));
}

}  // namespace
}  // namespace qx::sim::win9x::test
