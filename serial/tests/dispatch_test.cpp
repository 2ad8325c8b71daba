// Interrupt dispatch: which ports of a line are serviced, the end of interrupt,
// handled or not, passes over the chain, and what each service leaves behind.
#include <algorithm>
#include <cstring>
#include <optional>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kIrq = 10;

// A second virtualiser of the line, behind the driver: it sees only what the
// driver passes on.
int gPassedOn = 0;
BOOL CountPassedOn(HIRQ, VMHANDLE, DWORD) {
  ++gPassedOn;
  return FALSE;
}

class DispatchTest : public SerialTest {
 protected:
  void SetUp() override { gPassedOn = 0; }

  void addSecondVirtualiser() {
    VPICD_IRQ_Descriptor d{};
    d.VID_IRQ_Number = kIrq;
    d.VID_Options = VPICD_OPT_CAN_SHARE;
    d.VID_Hw_Int_Proc = ProcAddr(CountPassedOn);
    ASSERT_NE(VPICD_Virtualize_IRQ(&d), 0u);
  }
  const sim::win9x::LineCounters& counters() { return platform.vpicd().counters(kIrq); }
  IrqLine* lineOf(PortData* port) { return RecordOf(port)->IrqLinePtr; }
  // HwIntProc as VPICD calls it: interrupts disabled, the line's handle and
  // the IrqLine as reference data.
  BOOL callHwIntProc(PortData* port) {
    const DWORD flags = _Save_Flags_And_Cli();
    const BOOL handled = HwIntProc(lineOf(port)->IrqHandle, SysVM, LinearOf(lineOf(port)));
    _Restore_Flags(flags);
    return handled;
  }
  // The ISR values the driver read from one channel.
  Bytes isrReads(Board& b, int ch) { return tap(b).readsOf(ch, REG_ISR); }
};

// With nothing pending, and when INT0 names a channel whose ISR says no
// interrupt is pending (the two are read at different moments, and a cause can
// go between them), the interrupt is not handled and not ended; a channel INT0
// names is looked at once.
struct QuietCase {
  const char* name;
  std::optional<std::uint8_t> int0;  // what INT0 reads instead of the board's value
  std::size_t isrReads;
};

class QuietLine : public DispatchTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietLine, IsNotHandledAndNotEnded) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  run(kMilli);
  ASSERT_EQ(b.int0(), 0);
  ASSERT_TRUE(uart(b, 0).peekIsr() & ISR_NO_INT);
  const auto eois = counters().eois;
  tap(b).clear();
  if (const auto int0 = GetParam().int0)
    tap(b).readValue = [v = *int0](std::uint32_t offset, std::uint8_t value) { return offset == REG_INT0 ? v : value; };
  EXPECT_FALSE(callHwIntProc(port));
  tap(b).readValue = nullptr;
  EXPECT_EQ(counters().eois, eois);
  EXPECT_EQ(tap(b).int0Reads(), 1u);
  EXPECT_EQ(isrReads(b, 0).size(), GetParam().isrReads);
  close(port);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuietLine,
                         ::testing::Values(QuietCase{"NothingPending", std::nullopt, 0},
                                           QuietCase{"Int0NamesAChannelWithoutCause", 0x01, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, LineWithoutOpenPortsIsNotHandled) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  const HIRQ irq = lineOf(port)->IrqHandle;
  auto empty = buffer(sizeof(IrqLine));  // a line record whose chain is empty
  IrqLine* line = reinterpret_cast<IrqLine*>(empty.data());
  *line = IrqLine{};
  line->WasMasked = VPICD_STAT_PHYS_MASK;
  const auto eois = counters().eois;
  tap(b).clear();
  const DWORD flags = _Save_Flags_And_Cli();
  EXPECT_FALSE(HwIntProc(irq, SysVM, LinearOf(line)));
  _Restore_Flags(flags);
  EXPECT_EQ(counters().eois, eois);
  EXPECT_TRUE(tap(b).accesses.empty()) << "no register is read for an empty chain";
  close(port);
}

TEST_F(DispatchTest, SeveralPortsWithNothingPendingAreNotHandledAndNotEnded) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  PortData* first = openReady("COM5");
  PortData* second = openReady("COM6");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(lineOf(first)->OpenCount, 2);
  run(kMilli);
  ASSERT_EQ(b.int0(), 0);
  const auto eois = counters().eois;
  tap(b).clear();
  EXPECT_FALSE(callHwIntProc(first));
  EXPECT_EQ(counters().eois, eois);
  EXPECT_EQ(tap(b).int0Reads(), 2u) << "one pass over both ports";
  EXPECT_TRUE(isrReads(b, 0).empty());
  EXPECT_TRUE(isrReads(b, 1).empty());
  close(first);
  close(second);
}

TEST_F(DispatchTest, AnotherDevicesInterruptIsPassedOnWithoutEnd) {
  Board& b = addBoard();
  Board& other = addBoard(BoardModel::XR17C152, kIrq);  // shares the line, not opened by anyone
  addPort(b, 0, "COM5");
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  run(kMilli);
  const auto before = counters();
  other.write8(REG_IER, IER_THRI);  // its THR is empty: the line asserts
  ASSERT_TRUE(runUntil([&] { return counters().delivered > before.delivered; }, now() + kMilli));
  other.write8(REG_IER, 0);
  run(kMilli);
  EXPECT_EQ(counters().eois, before.eois);
  EXPECT_GT(counters().unclaimed, before.unclaimed);
  close(port);
}

struct MaskedCase {
  const char* name;
  bool maskedBefore;
  bool handled;
};

class HandledByWasMasked : public DispatchTest, public ::testing::WithParamInterface<MaskedCase> {};

TEST_P(HandledByWasMasked, OneEndOfInterruptAndTheResultFollowsWasMasked) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  platform.vpicd().setMasked(kIrq, GetParam().maskedBefore);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  addSecondVirtualiser();
  run(kMilli);
  const auto before = counters();
  gPassedOn = 0;
  tap(b).clear();

  far.send("12345678");  // the receive trigger level is 8
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 8; }, now() + 5 * kMilli));
  run(kMilli);
  EXPECT_EQ(counters().delivered - before.delivered, 1u);
  EXPECT_EQ(counters().eois - before.eois, 1u);
  EXPECT_EQ(counters().unclaimed, before.unclaimed);
  EXPECT_EQ(gPassedOn, GetParam().handled ? 0 : 1);
  EXPECT_EQ(isrReads(b, 0).front() & 0x0F, ISR_ID_RDA);
  close(port);
}

INSTANTIATE_TEST_SUITE_P(Table, HandledByWasMasked,
                         ::testing::Values(MaskedCase{"LineWasMasked", true, true},
                                           MaskedCase{"LineWasUnmasked", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, ReceiveTimeOutReachesTheReceiveHandler) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  call(port, &PORTFUNCTIONS::pPortSetEventMask, EV_RXCHAR, static_cast<DWORD*>(nullptr));
  run(kMilli);
  tap(b).clear();
  far.send("abc");  // below the trigger level of 8: only the time-out reports them
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 3; }, now() + 5 * kMilli));
  const Bytes isr = isrReads(b, 0);
  ASSERT_FALSE(isr.empty());
  EXPECT_EQ(isr.front() & 0x0F, ISR_ID_RDA | ISR_TIMEOUT);
  EXPECT_EQ(isr.back() & ISR_NO_INT, ISR_NO_INT);
  EXPECT_EQ(port->dwDetectedEvents, EV_RXCHAR);
  EXPECT_TRUE(tap(b).writesTo(0, REG_IER).empty()) << "no transmit re-arm with nothing queued";
  close(port);
}

TEST_F(DispatchTest, ChannelReadyAgainDuringAnotherServiceGetsAnotherPass) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  auto& far0 = peer(b, 0);
  auto& far1 = peer(b, 1);
  PortData* first = openReady("COM5");
  PortData* second = openReady("COM6");
  ASSERT_TRUE(first && second);
  call(first, &PORTFUNCTIONS::pPortSetEventMask, EV_CTS, static_cast<DWORD*>(nullptr));
  run(kMilli);
  ASSERT_EQ(b.int0(), 0);
  const auto before = counters();

  // While the second port's channel is being serviced, the first one's CTS
  // drops: a modem-status cause appears behind the dispatch's back.
  bool dropped = false;
  tap(b).onAccess = [&](const RegisterTap::Access& a) {
    if (!dropped && !a.write && a.offset == RegAt(1, REG_ISR)) {
      dropped = true;
      far0.setInput(sim::Pin::CTS, false);
    }
  };
  tap(b).clear();
  far1.send("x");
  ASSERT_TRUE(runUntil([&] { return second->QInCount == 1; }, now() + 5 * kMilli));
  run(kMilli);
  tap(b).onAccess = nullptr;

  ASSERT_TRUE(dropped);
  EXPECT_EQ(counters().delivered - before.delivered, 1u);
  EXPECT_EQ(counters().eois - before.eois, 1u) << "one end of interrupt, after all passes";
  // Pass 1 finds the second port, pass 2 the first, pass 3 nothing.
  EXPECT_EQ(tap(b).int0Reads(), 6u);
  EXPECT_EQ(first->dwDetectedEvents, EV_CTS);
  EXPECT_EQ(b.int0(), 0);
  EXPECT_EQ(uart(b, 0).peekMsr() & 0x0F, 0) << "the modem change was read";
  close(first);
  close(second);
}

TEST_F(DispatchTest, PortHeldByAnotherOwnerIsSkippedUntilItIsBack) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  run(kMilli);
  platform.vcomm().takeByOtherOwner("COM5");
  const auto eois = counters().eois;

  const DWORD flags = _Save_Flags_And_Cli();  // nothing is delivered meanwhile
  far.send("12345678");
  run(2 * kMilli);
  ASSERT_EQ(uart(b, 0).peekIsr() & ISR_NO_INT, 0);
  tap(b).clear();
  EXPECT_FALSE(HwIntProc(lineOf(port)->IrqHandle, SysVM, LinearOf(lineOf(port))));
  EXPECT_EQ(counters().eois, eois);
  EXPECT_TRUE(isrReads(b, 0).empty()) << "the other owner's channel is not touched";
  EXPECT_EQ(uart(b, 0).peekIsr() & ISR_NO_INT, 0);

  platform.vcomm().giveBack("COM5");
  EXPECT_TRUE(HwIntProc(lineOf(port)->IrqHandle, SysVM, LinearOf(lineOf(port))));
  EXPECT_EQ(counters().eois, eois + 1);
  EXPECT_EQ(port->QInCount, 8u);
  _Restore_Flags(flags);
  close(port);
}

TEST_F(DispatchTest, ServiceStampsTheContentionRecord) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  run(50 * kMilli);
  ASSERT_TRUE(platform.vcomm().activityTime("COM5").has_value());
  const DWORD stampBefore = *platform.vcomm().activityTime("COM5");
  far.send("12345678");
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 8; }, now() + 5 * kMilli));
  const DWORD ms = static_cast<DWORD>(now() / kMilli);
  const DWORD stamp = *platform.vcomm().activityTime("COM5");
  EXPECT_GT(stamp, stampBefore);
  EXPECT_LE(ms - stamp, 1u);
  close(port);
}

TEST_F(DispatchTest, PortWithoutContentionWritesNoActivityTime) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  faults().set(sim::win9x::Service::NoContentionHandler);
  announce(node, "COM5");
  faults().reset();
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(RecordOf(port)->ContentionHandle, 0u);
  far.send("12345678");
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 8; }, now() + 5 * kMilli));
  EXPECT_FALSE(platform.vcomm().activityTime("COM5").has_value());
  close(port);
}

TEST_F(DispatchTest, ReceiveWithOutputQueuedReArmsTheTransmitInterruptTwice) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  sim::ScriptedPeer::Options holdOff;
  holdOff.ready = false;  // CTS stays down: output is held
  auto& far = peer(b, 0, std::nullopt, holdOff);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(configure(port, 115200, 8, 0, 0, fBinary | fOutXCTSFlow));
  auto data = buffer(10);
  DWORD written = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, data.data(), 10u, &written);
  run(kMilli);
  ASSERT_GT(port->QOutCount, 0u);
  tap(b).clear();
  far.send("12345678");
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 8; }, now() + 5 * kMilli));
  // The first IER writes after the receive cause: bit 1 off and on, twice.
  const Bytes ier = tap(b).writesTo(0, REG_IER);
  ASSERT_GE(ier.size(), 4u);
  const std::uint8_t off = ier[0];
  EXPECT_EQ(off & IER_THRI, 0);
  EXPECT_EQ(Bytes(ier.begin(), ier.begin() + 4),
            (Bytes{off, static_cast<std::uint8_t>(off | IER_THRI), off, static_cast<std::uint8_t>(off | IER_THRI)}));
  close(port);
}

TEST_F(DispatchTest, ReceiveAndTransmitCausesAreServedInOneServiceInTheUartsOrder) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  run(kMilli);
  const auto before = counters();

  // Both causes become pending while the processor does not take interrupts.
  const DWORD flags = _Save_Flags_And_Cli();
  far.send("12345678");
  run(2 * kMilli);
  auto data = buffer(4);
  std::memcpy(data.data(), "wxyz", 4);
  DWORD written = 0;
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortWrite, data.data(), 4u, &written));
  tap(b).clear();
  _Restore_Flags(flags);
  ASSERT_TRUE(runUntil([&] { return port->QInCount == 8 && far.text() == "wxyz"; }, now() + 5 * kMilli));

  const Bytes isr = isrReads(b, 0);
  ASSERT_GE(isr.size(), 3u);
  EXPECT_EQ(isr[0] & ISR_ID_MASK, ISR_ID_RDA) << "received data (or its time-out) ranks above THR empty";
  EXPECT_EQ(isr[1] & 0x0F, ISR_ID_THRE);
  EXPECT_GE(counters().delivered - before.delivered, 1u);
  // The first service took both causes before it saw the channel idle.
  const auto firstIdle = std::find_if(isr.begin(), isr.end(), [](std::uint8_t v) { return v & ISR_NO_INT; });
  EXPECT_GE(firstIdle - isr.begin(), 2);
  close(port);
}

}  // namespace
}  // namespace qx::serial::test
