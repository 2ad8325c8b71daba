/*
 * Builds the simulated machine that a test runs the driver on, and plays the client on top of it.
 * A board is placed on the bus behind its register tap, so a driver access goes bus, tap, board,
 * and is logged on the way. Ports then get a device node, are announced through VCOMM and are
 * opened, set up and configured in that order. Notifications come back through a static procedure,
 * which finds the running test through active_. Virtual time moves when a test advances the
 * platform.
 */
#include "serial/tests/fixture.h"

#include <cstring>

namespace qx::serial::test {

namespace {
// Board n sits at kFirstBoardPhys + n * kBoardSpacing, so the second board (index 1) is at
// 0xFEB10000. The windows stay apart as long as a board's barLength is at most 0x10000.
constexpr std::uint32_t kFirstBoardPhys = 0xFEB0'0000;
constexpr std::uint32_t kBoardSpacing = 0x1'0000;
}  // namespace

// --- register tap ------------------------------------------------------------------------

std::uint8_t RegisterTap::read8(std::uint32_t offset) {
  // The board is read even when readValue will replace the answer, so the chip's side effects of a
  // read still happen. The log holds the replaced value, which is what the driver saw.
  std::uint8_t value = board_.read8(offset);
  if (readValue) value = readValue(offset, value);
  accesses.push_back({offset, value, false, sched_.now()});
  // The callback gets a reference into accesses. It must copy what it needs before it does
  // something that adds to or clears that vector, since either can invalidate the reference.
  if (onAccess) onAccess(accesses.back());
  return value;
}

void RegisterTap::write8(std::uint32_t offset, std::uint8_t value) {
  // The board takes the write before it is logged, so an onAccess callback finds the board in its
  // state after the write.
  board_.write8(offset, value);
  accesses.push_back({offset, value, true, sched_.now()});
  if (onAccess) onAccess(accesses.back());
}

std::vector<std::uint8_t> RegisterTap::values(int channel, std::uint32_t reg, bool write) const {
  std::vector<std::uint8_t> out;
  for (const Access& a : accesses)
    if (a.write == write && a.offset == RegAt(channel, reg)) out.push_back(a.value);
  return out;
}

std::size_t RegisterTap::int0Reads() const {
  std::size_t n = 0;
  // The condition adds 0 or 1. REG_INT0 is compared with the plain board offset, without RegAt, so
  // the count is for the whole board and not for one channel.
  for (const Access& a : accesses) n += !a.write && a.offset == REG_INT0;
  return n;
}

// --- the machine -----------------------------------------------------------------------------

SerialTest::SerialTest(bool load) {
  active_ = this;
  if (load) {
    // EXPECT is used because a fatal ASSERT returns from its function and cannot be used in a
    // constructor. The test body therefore still runs after a failed load.
    EXPECT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  }
}

SerialTest::~SerialTest() {
  // The unload runs in the destructor body, while the platform, boards and cables still exist;
  // members are destroyed after it. A test that has already unloaded the driver may end here too,
  // as a second exit succeeds.
  unloadDriver();
  if (active_ == this) active_ = nullptr;
}

DWORD SerialTest::loadDriver() {
  // A dynamically loaded driver starts from a fresh image: its data is zero.
  SysVM = 0;
  // The handles are overwritten, not destroyed, so call this with the driver unloaded; otherwise
  // the lists of the running driver are lost. To send a second initialisation to a loaded driver,
  // call QxSerialControl directly.
  PortList = 0;
  IrqList = 0;
  ReadTimerHandle = 0;
  DWORD result = 0;
  return QxSerialControl(Sys_Dynamic_Device_Init, 0, 0, &result);
}

void SerialTest::unloadDriver() {
  DWORD result = 0;
  QxSerialControl(Sys_Dynamic_Device_Exit, 0, 0, &result);
}

Board& SerialTest::addBoard(BoardModel model, int irq) {
  const int index = static_cast<int>(boards_.size());
  sim::BoardConfig config;
  config.model = model;
  config.irq = irq;
  config.name = "board" + std::to_string(index);
  BoardSlot slot;
  // Board and tap live on the heap, so the reference returned below and the tap's reference to its
  // board stay valid when boards_ grows and moves its slots.
  slot.board = std::make_unique<Board>(platform.scheduler(), platform.lines(), config);
  slot.tap = std::make_unique<RegisterTap>(*slot.board, platform.scheduler());
  slot.phys = kFirstBoardPhys + kBoardSpacing * static_cast<std::uint32_t>(index);
  // The tap is mapped, not the board. Reads made through reg() go straight to the board and so do
  // not appear in the log.
  platform.bus().map(slot.phys, slot.board->pci().barLength, *slot.tap);

  auto& cm = platform.configmg();
  // The index keeps the paths of several boards distinct: an XR17C154 added second becomes
  // "PCI\VEN_13A8&DEV_0154\BUS_00&DEV_01".
  slot.node = cm.createNode(cm.root(), "PCI\\VEN_13A8&DEV_01" + std::string(model == BoardModel::XR17C154 ? "54" : "52") +
                                           "\\BUS_00&DEV_0" + std::to_string(index));
  CMCONFIG alloc{};
  alloc.wNumMemWindows = 1;
  alloc.dMemBase[0] = slot.phys;
  alloc.dMemLength[0] = slot.board->pci().barLength;
  alloc.wNumIRQs = 1;
  alloc.bIRQRegisters[0] = static_cast<BYTE>(irq);
  cm.setAllocConfig(slot.node, alloc);
  boards_.push_back(std::move(slot));
  return *boards_.back().board;
}

const SerialTest::BoardSlot& SerialTest::slotOf(const Board& board) const {
  for (const BoardSlot& s : boards_)
    if (s.board.get() == &board) return s;
  sim::fatal("SerialTest: board %s was not added by this fixture", board.name().c_str());
}

DEVNODE SerialTest::boardNode(const Board& board) const { return slotOf(board).node; }
std::uint32_t SerialTest::physOf(const Board& board) const { return slotOf(board).phys; }
RegisterTap& SerialTest::tap(const Board& board) { return *slotOf(board).tap; }

DEVNODE SerialTest::addPortNode(Board& board, int channel, std::optional<Bytes> trigger,
                                std::optional<DWORD> windowLength) {
  const BoardSlot& slot = slotOf(board);
  auto& cm = platform.configmg();
  // The counter keeps two nodes for the same channel apart. The first node of a test on channel 2
  // ends in "1002": 100 + 0, then the channel.
  const DEVNODE node =
      cm.createNode(slot.node, "PCI20\\*PNP0501\\" + std::to_string(100 + nodes_++) + std::to_string(channel));
  CMCONFIG alloc{};
  alloc.wNumMemWindows = 1;
  alloc.dMemBase[0] = slot.phys;
  // The driver tells the channel from this length, so channel 2 gets three blocks. A windowLength
  // of 0 is passed on as 0, because the test is for presence and not for a nonzero value.
  alloc.dMemLength[0] = windowLength ? *windowLength : CHANNEL_BLOCK * static_cast<DWORD>(channel + 1);
  alloc.wNumIRQs = 1;
  alloc.bIRQRegisters[0] = static_cast<BYTE>(board.pci().irq);
  cm.setAllocConfig(node, alloc);
  if (trigger) {
    const auto key = cm.softwareKey(node, true);
    platform.registry().set(*key, "TriggerLevel", REG_BINARY, trigger->data(), trigger->size());
  }
  return node;
}

void SerialTest::announce(DEVNODE node, const std::string& name) {
  const CMCONFIG alloc = *platform.configmg().allocConfig(node);
  platform.vcomm().initializePort(node, alloc.dMemBase[0], alloc.bIRQRegisters[0], name);
}

DEVNODE SerialTest::addPort(Board& board, int channel, const std::string& name, std::optional<Bytes> trigger) {
  const DEVNODE node = addPortNode(board, channel, std::move(trigger));
  announce(node, name);
  return node;
}

PortRecord* SerialTest::record(const std::string& name) {
  // Before initialisation and after exit there is no list to walk. Otherwise the walk starts at
  // the front, where newer records are put, so a repeated name gives the latest one.
  if (!PortList) return nullptr;
  for (auto* p = static_cast<PortRecord*>(List_Get_First(PortList)); p;
       p = static_cast<PortRecord*>(List_Get_Next(PortList, p)))
    if (p->PortNameCopy && name == p->PortNameCopy) return p;
  return nullptr;
}

// --- the client ------------------------------------------------------------------------------

PortData* SerialTest::open(const std::string& name, LONG* error) {
  const auto opened = platform.vcomm().open(name);
  if (error) *error = opened.error;
  if (opened.port) opened.port->ValidPortData = PORT_OPEN_SIGNATURE;
  return opened.port;
}

bool SerialTest::setup(PortData* port, DWORD rxSize, DWORD txSize) {
  return call(port, &PORTFUNCTIONS::pPortSetup, nullptr, rxSize, nullptr, txSize) != 0;
}

bool SerialTest::configure(PortData* port, DWORD baud, BYTE byteSize, BYTE parity, BYTE stopBits, DWORD bitMask) {
  return configure(port, [&](_DCB& dcb) {
    dcb.BaudRate = baud;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.BitMask = bitMask;
  });
}

bool SerialTest::configure(PortData* port, const std::function<void(_DCB&)>& adjust) {
  _DCB dcb{};
  // The current settings are read first so that fields not set below, such as XonChar and
  // XoffChar, keep the driver's values. BitMask is replaced whole, which drops flags of an earlier
  // configure, and adjust runs last so that its changes win.
  call(port, &PORTFUNCTIONS::pPortGetCommState, &dcb);
  dcb.DCBLength = sizeof(_DCB);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = 0;
  dcb.StopBits = 0;
  dcb.BitMask = fBinary;
  adjust(dcb);
  return call(port, &PORTFUNCTIONS::pPortSetCommState, &dcb, kAllFields) != 0;
}

PortData* SerialTest::openReady(const std::string& name, DWORD baud) {
  LONG error = 0;
  PortData* port = open(name, &error);
  EXPECT_NE(port, nullptr) << name << " did not open, error " << error;
  // Callers must check for null. A failed setup or configure is reported as a test failure, but
  // the port is still returned.
  if (!port) return nullptr;
  EXPECT_TRUE(setup(port)) << name << ": PortSetup failed";
  EXPECT_TRUE(configure(port, baud)) << name << ": PortSetCommState failed, dwLastError "
                                     << static_cast<LONG>(port->dwLastError);
  return port;
}

BOOL SerialTest::close(PortData* port) { return call(port, &PORTFUNCTIONS::pPortClose); }

void SerialTest::RecordNotice(PortData* port, DWORD refData, DWORD code, DWORD events) {
  if (!active_) sim::fatal("SerialTest: a notification arrived with no test running");
  active_->notices.push_back({port, refData, code, events, active_->now()});
}

std::vector<Notice> SerialTest::noticesOf(DWORD code) const {
  std::vector<Notice> out;
  for (const Notice& n : notices)
    if (n.code == code) out.push_back(n);
  return out;
}

// --- wires -------------------------------------------------------------------------------------

sim::NullModemCable& SerialTest::nullModem(Board& a, int channelA, Board& b, int channelB) {
  auto cable = std::make_unique<sim::NullModemCable>(platform.scheduler(), a.connector(channelA), b.connector(channelB));
  auto& ref = *cable;
  cables_.push_back(std::move(cable));
  return ref;
}

sim::LoopbackPlug& SerialTest::loopback(Board& board, int channel) {
  auto plug = std::make_unique<sim::LoopbackPlug>(platform.scheduler(), board.connector(channel));
  auto& ref = *plug;
  cables_.push_back(std::move(plug));
  return ref;
}

sim::ScriptedPeer& SerialTest::peer(Board& board, int channel, std::optional<sim::LineFormat> format,
                                    sim::ScriptedPeer::Options options) {
  // The peer is stored before the cable that refers to it, and on the heap, so its address holds
  // when peers_ grows.
  peers_.push_back(std::make_unique<sim::ScriptedPeer>(options));
  sim::ScriptedPeer& p = *peers_.back();
  cables_.push_back(std::make_unique<sim::EndpointCable>(platform.scheduler(), board.connector(channel), p, format));
  return p;
}

// --- time --------------------------------------------------------------------------------------

bool SerialTest::runUntil(const std::function<bool()>& pred, Nanos limit) {
  constexpr Nanos kStep = 50 * kMicro;
  // limit is a point in virtual time, not a duration. From 0 with a limit of 120 µs, pred is
  // checked at 0, 50, 100 and 120 µs, and the last check still counts.
  while (!pred()) {
    if (now() >= limit) return false;
    platform.advanceTo(std::min(limit, now() + kStep));
  }
  return true;
}

void SerialTest::pollEvery(Nanos period, std::function<bool()> fn) {
  schedulePoll(0, period, std::make_shared<std::function<bool()>>(std::move(fn)));
}

void SerialTest::schedulePoll(Nanos delay, Nanos period, std::shared_ptr<std::function<bool()>> fn) {
  // One call schedules the next, and a false answer ends the chain. The function is shared between
  // the events, not copied, so state it keeps inside itself carries over from call to call.
  platform.scheduler().after(delay, [this, period, fn] {
    if ((*fn)()) schedulePoll(period, period, fn);
  });
}

}  // namespace qx::serial::test
