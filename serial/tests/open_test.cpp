// Port open, queue setup and close, with the contention calls and the line's
// virtualisation.
#include <cstdio>
#include <cstring>
#include <memory>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::win9x::Service;
using sim::win9x::Site;
using Bytes = std::vector<std::uint8_t>;

constexpr int kIrq = 10;

class PortOpenTest : public SerialTest {
 protected:
  std::vector<PortRecord*> chain(PortRecord* any) {
    std::vector<PortRecord*> out;
    for (PortRecord* p = any->IrqLinePtr->FirstOpenPort; p; p = p->NextOnIrq) out.push_back(p);
    return out;
  }

  // Writes the divisor latch and the prescaler the way a previous owner may
  // have left them, straight into the board.
  void presetDivisor(Board& b, int ch, std::uint16_t divisor, bool prescaler) {
    const std::uint32_t base = ch * CHANNEL_BLOCK;
    const std::uint8_t lcr = b.read8(base + REG_LCR);
    b.write8(base + REG_LCR, lcr | LCR_DLAB);
    b.write8(base + REG_DLL, divisor & 0xFF);
    b.write8(base + REG_DLM, divisor >> 8);
    b.write8(base + REG_LCR, lcr);
    const std::uint8_t mcr = b.read8(base + REG_MCR);
    b.write8(base + REG_MCR, prescaler ? (mcr | MCR_PRESCALER) : (mcr & ~MCR_PRESCALER));
  }

  // COM5 on a new board, open with 64-byte queues and input flow control by
  // `bitMask` (XOFF at the 32nd stored character, XON at 4), after the far
  // end sent 40 characters and so was held off with XOFF.
  struct HeldOff {
    Board* board = nullptr;
    sim::ScriptedPeer* far = nullptr;
    PortData* port = nullptr;
  };
  void openWithInputHeldOff(DWORD bitMask, HeldOff& h) {
    h.board = &addBoard();
    addPort(*h.board, 0, "COM5");
    h.far = &peer(*h.board, 0);
    h.port = open("COM5");
    ASSERT_NE(h.port, nullptr);
    ASSERT_TRUE(setup(h.port, 64, 64));
    ASSERT_TRUE(configure(h.port, [bitMask](_DCB& d) {
      d.BitMask = bitMask;
      d.XonLim = 4;
      d.XoffLim = 32;
    }));
    h.far->send(std::string(40, 'q'));
    runMs(5);
    ASSERT_EQ(h.far->text(), "\x13");
  }

  // What PortClose did, seen from outside: the record's dwLastError as it was
  // between the last register write of the shutdown and the record's release,
  // and when the shutdown began (the IER write that starts it).
  struct CloseOutcome {
    std::optional<LONG> lastError;
    Nanos began = 0, shutdownBegan = 0, ended = 0;
    bool recordGone = false;
  };
  CloseOutcome closeWatching(PortData* port, Board& b, int ch) {
    PortRecord* r = RecordOf(port);
    auto out = std::make_shared<CloseOutcome>();
    out->began = now();
    port->dwLastError = 0x5A5A5A5A;  // proves close writes its own result
    bool polling = false;
    tap(b).onAccess = [&, out, r](const RegisterTap::Access& a) {
      if (!a.write || a.offset != RegAt(ch, REG_IER)) return;
      if (a.value == IER_RDI && !out->shutdownBegan) out->shutdownBegan = a.at;
      if (a.value == 0 && !polling) {
        polling = true;
        pollEvery(10, [this, out, r] {
          if (!platform.arena().isBlock(r)) return false;
          out->lastError = static_cast<LONG>(r->Data.dwLastError);
          return true;
        });
      }
    };
    EXPECT_TRUE(close(port));
    tap(b).onAccess = nullptr;
    out->ended = now();
    out->recordGone = !platform.arena().isBlock(r);
    return *out;
  }

  // Queues `n` bytes for transmission through PortWrite.
  void queue(PortData* port, std::size_t n) {
    auto data = buffer(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
    DWORD written = 0;
    EXPECT_TRUE(call(port, &PORTFUNCTIONS::pPortWrite, data.data(), static_cast<DWORD>(n), &written));
    EXPECT_EQ(written, n);
  }
};

// --- finding the port -------------------------------------------------------------------------

struct NameCase {
  const char* announced;
  const char* asked;
  bool found;
};

class PortNameMatch : public PortOpenTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PortNameMatch, LettersMatchWithoutRegardToCaseAndNothingElseDoes) {
  Board& b = addBoard();
  addPort(b, 0, GetParam().announced);
  LONG error = 12345;
  PortData* port = PortOpen(GetParam().asked, 0, &error);
  if (GetParam().found) {
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(RecordOf(port), record(GetParam().announced));
    ASSERT_TRUE(configure(port));
    close(port);
  } else {
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(error, IE_HARDWARE);
    EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PortNameMatch,
                         ::testing::Values(NameCase{"COM5", "COM5", true}, NameCase{"COM5", "com5", true},
                                           NameCase{"COM5", "cOm5", true}, NameCase{"COM5", "COM6", false},
                                           NameCase{"COM5", "COM", false}, NameCase{"COM5", "COM55", false},
                                           NameCase{"COM5", "COM5 ", false}, NameCase{"PORT[", "port[", true},
                                           NameCase{"PORT[", "PORT{", false}, NameCase{"PORT@", "PORT`", false}));

// --- open failures ------------------------------------------------------------------------------

TEST_F(PortOpenTest, OpeningAnOpenPortGivesIeOpenAndLeavesItAlone) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  PortRecord* r = RecordOf(port);
  const HIRQ irq = r->IrqHandle;
  LONG error = 0;
  EXPECT_EQ(open("COM5", &error), nullptr);
  EXPECT_EQ(error, IE_OPEN);
  EXPECT_EQ(r->IrqHandle, irq);
  EXPECT_EQ(r->IrqLinePtr->OpenCount, 1);
  EXPECT_EQ(chain(r), std::vector<PortRecord*>{r});
  EXPECT_TRUE(platform.vcomm().heldByDriver("COM5"));
  close(port);
}

TEST_F(PortOpenTest, ContentionRefusalOfASecondOpenGivesIeOpen) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  port->ValidPortData = 0;  // only the contention handler stands in the way now
  LONG error = 0;
  EXPECT_EQ(open("COM5", &error), nullptr);
  EXPECT_EQ(error, IE_OPEN);
  EXPECT_EQ(RecordOf(port)->IrqLinePtr->OpenCount, 1);
  EXPECT_TRUE(platform.vcomm().heldByDriver("COM5"));
  close(port);
}

struct RefusalCase {
  const char* name;
  std::function<void(sim::win9x::Faults&, Board&)> arrange;  // before the port is announced
  LONG error;
  bool opensOnceCleared;
};

class OpenRefused : public PortOpenTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefused, RefusedWithTheResourceReleasedAndTheLineUntouched) {
  Board& b = addBoard();
  GetParam().arrange(faults(), b);
  addPort(b, 0, "COM5");
  LONG error = 0;
  EXPECT_EQ(open("COM5", &error), nullptr);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr) << "a failed open leaves the port announced";
  EXPECT_EQ(r->IrqHandle, 0u);
  EXPECT_EQ(r->ContentionHandle, 0u);
  EXPECT_EQ(r->IrqLinePtr->OpenCount, 0);
  EXPECT_EQ(r->IrqLinePtr->FirstOpenPort, nullptr);

  faults().reset();
  if (GetParam().opensOnceCleared) {
    PortData* port = openReady("COM5");
    ASSERT_NE(port, nullptr);
    close(port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FailureRows, OpenRefused,
    ::testing::Values(
        RefusalCase{"ContentionRefused", [](auto& f, Board&) { f.set(Service::ContentionRefused); }, IE_OPEN, true},
        RefusalCase{"NoContentionResource", [](auto& f, Board&) { f.set(Service::NoContentionResource); }, IE_OPEN,
                    false},
        RefusalCase{"UartAbsent", [](auto&, Board& b) { b.remove(); }, IE_HARDWARE, false},
        RefusalCase{"VirtualisationFails", [](auto& f, Board&) { f.set(Service::VirtualizeIrq); }, IE_HARDWARE,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The presence test reads ISR once: either of bits 4 and 5 set means no UART
// answers there, and the open gives back what it took; with both clear (the FIFO
// bits do not count) the port opens.
class PresenceTest : public PortOpenTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(PresenceTest, IsrBits4And5DecideWhetherAUartIsThere) {
  const std::uint8_t isr = GetParam();
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  bool first = true;
  tap(b).readValue = [&](std::uint32_t offset, std::uint8_t value) {
    if (offset != RegAt(0, REG_ISR) || !first) return value;
    first = false;
    return isr;
  };
  LONG error = 0;
  PortData* port = open("COM5", &error);
  tap(b).readValue = nullptr;
  if (!(isr & ISR_PRESENCE_MASK)) {
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(platform.vcomm().heldByDriver("COM5"));
    close(port);
    return;
  }
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(error, IE_HARDWARE);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  EXPECT_EQ(record("COM5")->IrqLinePtr->OpenCount, 0);
}

INSTANTIATE_TEST_SUITE_P(IsrValues, PresenceTest, ::testing::Values(0x10, 0x20, 0x30, 0xC1, 0x01),
                         [](const auto& info) {
                           char name[8];
                           std::snprintf(name, sizeof name, "Isr%02X", info.param);
                           return std::string(name);
                         });

// --- the state an open leaves ----------------------------------------------------------------

// The first open on a line virtualises it for sharing, with the line record as
// the reference data that HwIntProc receives; a second port on the line joins
// the chain and virtualises nothing more.
TEST_F(PortOpenTest, TheFirstOpenOnALineVirtualisesItSharedWithTheLineAsReference) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  const auto descriptors = platform.vpicd().descriptors(kIrq);
  ASSERT_EQ(descriptors.size(), 1u);
  const VPICD_IRQ_Descriptor& d = descriptors[0];
  EXPECT_EQ(d.VID_IRQ_Number, kIrq);
  EXPECT_EQ(d.VID_Options, VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA);
  EXPECT_EQ(d.VID_Hw_Int_Proc, ProcAddr(HwIntProc));
  EXPECT_EQ(d.VID_Virt_Int_Proc | d.VID_EOI_Proc | d.VID_Mask_Change_Proc | d.VID_IRET_Proc, 0u);
  EXPECT_EQ(d.VID_IRET_Time_Out, 500u);
  EXPECT_EQ(d.VID_Hw_Int_Ref, LinearOf(RecordOf(port)->IrqLinePtr));
  PortData* second = open("COM6");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(platform.vpicd().descriptors(kIrq).size(), 1u);
  close(second);
  close(port);
  EXPECT_TRUE(platform.vpicd().descriptors(kIrq).empty());
}

TEST_F(PortOpenTest, OpenResetsThePerOpenStateAndPointsTheCellsAtTheRecord) {
  Board& b = addBoard();
  addPort(b, 1, "COM5");
  PortRecord* r = record("COM5");
  // Leftovers of an earlier life of the record.
  r->HoldFlags = 0xFF;
  r->OpenFlags = 0xFF;
  r->NotifyFlags = 0xFF;
  r->WriteThreshold = 7;
  r->ReadThreshold = 9;
  r->Data.QInCount = r->Data.QInGet = r->Data.QInPut = 3;
  r->Data.QOutCount = r->Data.QOutGet = r->Data.QOutPut = 4;
  r->Data.dwCommError = CE_FRAME;
  r->Data.LossByte = 1;
  r->PortFlags |= EofReceived | ImmediatePending;
  const BYTE kept = r->PortFlags & (NoFifo | FifoProbed | NoTxFifo);

  LONG error = 99;
  PortData* port = open("COM5", &error);
  ASSERT_EQ(RecordOf(port), r);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(port->dwLastError, 0u);
  EXPECT_EQ(port->dwCommError, 0u);
  EXPECT_EQ(port->LossByte, 0);
  EXPECT_EQ(port->QInCount + port->QInGet + port->QInPut + port->QOutCount + port->QOutGet + port->QOutPut, 0u);
  EXPECT_EQ(r->HoldFlags, 0);
  EXPECT_EQ(r->OpenFlags, 0);
  EXPECT_EQ(r->NotifyFlags, 0);
  EXPECT_EQ(r->WriteThreshold, 0u);
  EXPECT_EQ(r->ReadThreshold, 0xFFFFFFFFu);
  EXPECT_EQ(r->Dcb.XonLim, 0xFFFFFFFFu);
  EXPECT_EQ(r->Dcb.XoffLim, 0xFFFFFFFFu);
  EXPECT_EQ(r->Dcb.BitMask, fBinary);
  EXPECT_EQ(r->Dcb.ByteSize, 8);
  EXPECT_EQ(r->PortFlags, kept | FifoOff);
  EXPECT_EQ(r->EventWordPtr, &port->dwDetectedEvents);
  EXPECT_EQ(r->MSRShadowPtr, &port->bMSRShadow);
  EXPECT_EQ(r->LastRxTimePtr, &port->dwLastReceiveTime);
  EXPECT_NE(r->ContentionHandle, 0u);
  EXPECT_TRUE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_FALSE(platform.vpicd().masked(kIrq)) << "open unmasks the line";
  ASSERT_TRUE(configure(port));
  close(port);
}

struct BaudCase {
  std::uint16_t divisor;
  bool prescaler;
  DWORD baud;
};

class BaudReadBack : public PortOpenTest, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(BaudReadBack, OpenReadsTheRateTheChannelWasLeftAt) {
  Board& b = addBoard();
  addPort(b, 2, "COM5");
  presetDivisor(b, 2, GetParam().divisor, GetParam().prescaler);
  b.write8(RegAt(2, REG_LCR), 0x1B);  // 8E1, to see LCR restored
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(RecordOf(port)->Dcb.BaudRate, GetParam().baud);
  EXPECT_EQ(reg(b, 2, REG_LCR), 0x1B);
  const auto lcrWrites = tap(b).writesTo(2, REG_LCR);
  EXPECT_EQ(lcrWrites, (Bytes{0x9B, 0x1B})) << "divisor latch opened and closed once";
  ASSERT_TRUE(configure(port));
  close(port);
}

// Settings that leave the rate out keep the one the channel was left at, its
// prescaler included, when they rewrite modem control: the line runs at the
// rate PortGetCommState reports.
TEST_F(PortOpenTest, HandshakeAloneKeepsThePrescalerTheChannelWasLeftWith) {
  Board& b = addBoard();
  addPort(b, 2, "COM5");
  presetDivisor(b, 2, 24, true);  // 9600
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port));
  _DCB d{};
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortGetCommState, &d));
  ASSERT_EQ(d.BaudRate, 9600u);
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetCommState, &d, 0x00000002u));
  EXPECT_EQ(reg(b, 2, REG_MCR) & MCR_PRESCALER, MCR_PRESCALER);
  EXPECT_EQ(reg(b, 2, REG_MCR) & (MCR_DTR | MCR_RTS), MCR_DTR | MCR_RTS) << "the modem control was rewritten";
  close(port);
}

INSTANTIATE_TEST_SUITE_P(Table, BaudReadBack,
                         ::testing::Values(BaudCase{8, false, 115200}, BaudCase{8, true, 28800}, BaudCase{0, false, 0},
                                           BaudCase{0, true, 0}, BaudCase{1, false, 921600},
                                           BaudCase{384, false, 2400}, BaudCase{7, false, 131657}));

struct TriggerRegisterCase {
  Bytes trigger;
  BYTE txtrg, rxtrg;
};

class TriggerRegisters : public PortOpenTest, public ::testing::WithParamInterface<TriggerRegisterCase> {};

TEST_P(TriggerRegisters, OpenProgramsTableDAndTheLevels) {
  Board& b = addBoard();
  addPort(b, 3, "COM5", GetParam().trigger);
  // Bits that were set before stay set: each register is read, changed and written.
  b.write8(RegAt(3, REG_EFR), 0x01);
  b.write8(RegAt(3, REG_FCTR), 0x05);
  b.write8(RegAt(3, REG_MCR), MCR_DTR);
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(reg(b, 3, REG_EFR), 0x11);
  EXPECT_EQ(reg(b, 3, REG_FCTR), 0xC5);
  EXPECT_EQ(reg(b, 3, REG_MCR), MCR_DTR | MCR_OUT2);
  EXPECT_EQ(tap(b).writesTo(3, REG_TXTRG), Bytes{GetParam().txtrg});
  EXPECT_EQ(tap(b).writesTo(3, REG_RXTRG), Bytes{GetParam().rxtrg});
  ASSERT_TRUE(configure(port));
  close(port);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerRegisters,
                         ::testing::Values(TriggerRegisterCase{{0x10, 0x08, 0, 0}, 16, 8},
                                           TriggerRegisterCase{{64, 64, 0, 0}, 64, 64},
                                           TriggerRegisterCase{{65, 65, 0, 0}, 13, 51},
                                           TriggerRegisterCase{{100, 100, 0, 0}, 13, 51},
                                           TriggerRegisterCase{{100, 8, 0, 0}, 13, 8}));

TEST_F(PortOpenTest, FifosFoundOnAtOpenAreLeftOnAtClose) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  b.write8(REG_FCR, FCR_ENABLE);
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(RecordOf(port)->PortFlags & FifoOnAtOpen);
  ASSERT_TRUE(configure(port));
  tap(b).clear();
  close(port);
  EXPECT_EQ(tap(b).writesTo(0, REG_FCR), Bytes{FCR_CLOSE_FIFOS_ON});
}

TEST_F(PortOpenTest, FifosOffAtOpenAreSwitchedOffAtClose) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(RecordOf(port)->PortFlags & FifoOnAtOpen);
  ASSERT_TRUE(configure(port));
  tap(b).clear();
  close(port);
  EXPECT_EQ(tap(b).writesTo(0, REG_FCR), Bytes{0x00});
}

// --- ports sharing a line ------------------------------------------------------------------------

TEST_F(PortOpenTest, TwoPortsOnOneLineShareOneVirtualisation) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  ASSERT_TRUE(platform.vpicd().masked(kIrq));
  PortData* first = openReady("COM5");
  ASSERT_NE(first, nullptr);
  PortRecord* r1 = RecordOf(first);
  IrqLine* line = r1->IrqLinePtr;
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 1u);
  EXPECT_EQ(line->OpenCount, 1);
  EXPECT_EQ(line->WasMasked, VPICD_STAT_PHYS_MASK);
  EXPECT_NE(line->IrqHandle, 0u);
  EXPECT_EQ(r1->IrqHandle, line->IrqHandle);

  PortData* second = openReady("COM6");
  ASSERT_NE(second, nullptr);
  PortRecord* r2 = RecordOf(second);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 1u) << "the second port joins, it does not virtualise";
  EXPECT_EQ(line->OpenCount, 2);
  EXPECT_EQ(r2->IrqHandle, line->IrqHandle);
  EXPECT_EQ(chain(r1), (std::vector<PortRecord*>{r1, r2}));

  close(first);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 1u);
  EXPECT_FALSE(platform.vpicd().masked(kIrq));
  EXPECT_EQ(line->OpenCount, 1);
  EXPECT_EQ(chain(r2), std::vector<PortRecord*>{r2});
  EXPECT_EQ(List_Get_First(IrqList), line);

  close(second);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u) << "VPICD_Force_Default_Behavior ends it";
  EXPECT_TRUE(platform.vpicd().masked(kIrq)) << "masked before the first open, masked after the last close";
  EXPECT_EQ(List_Get_First(IrqList), nullptr) << "no record refers to the line any more";
}

TEST_F(PortOpenTest, ClosingTheMiddlePortKeepsTheChainInOpeningOrder) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  addPort(b, 2, "COM7");
  PortData* p5 = openReady("COM5");
  PortData* p6 = openReady("COM6");
  PortData* p7 = openReady("COM7");
  ASSERT_TRUE(p5 && p6 && p7);
  close(p6);
  EXPECT_EQ(chain(RecordOf(p5)), (std::vector<PortRecord*>{RecordOf(p5), RecordOf(p7)}));
  EXPECT_EQ(RecordOf(p5)->IrqLinePtr->OpenCount, 2);
  close(p5);
  close(p7);
}

struct MaskCase {
  const char* name;
  bool maskedBefore;
  bool otherVirtualiser;
  bool maskedAfter;
};

class LineHandBack : public PortOpenTest, public ::testing::WithParamInterface<MaskCase> {};

BOOL IgnoreInterrupt(HIRQ, VMHANDLE, DWORD) { return FALSE; }

TEST_P(LineHandBack, LastCloseRestoresTheMaskUnlessOthersUseTheLine) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  platform.vpicd().setMasked(kIrq, GetParam().maskedBefore);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(RecordOf(port)->IrqLinePtr->WasMasked, GetParam().maskedBefore ? BYTE{VPICD_STAT_PHYS_MASK} : BYTE{0});
  if (GetParam().otherVirtualiser) {
    VPICD_IRQ_Descriptor d{};
    d.VID_IRQ_Number = kIrq;
    d.VID_Options = VPICD_OPT_CAN_SHARE;
    d.VID_Hw_Int_Proc = ProcAddr(IgnoreInterrupt);
    ASSERT_NE(VPICD_Virtualize_IRQ(&d), 0u);
  }
  close(port);
  EXPECT_EQ(platform.vpicd().masked(kIrq), GetParam().maskedAfter);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), GetParam().otherVirtualiser ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LineHandBack,
                         ::testing::Values(MaskCase{"MaskedStaysMasked", true, false, true},
                                           MaskCase{"UnmaskedStaysUnmasked", false, false, false},
                                           MaskCase{"SharedWithAnotherDriverIsUnmasked", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- queues ----------------------------------------------------------------------------------------

class PortSetupTest : public PortOpenTest {
 protected:
  void SetUp() override {
    b_ = &addBoard();
    addPort(*b_, 0, "COM5");
    port_ = open("COM5");
    ASSERT_NE(port_, nullptr);
    r_ = RecordOf(port_);
  }
  void TearDown() override {
    if (port_) {
      configure(port_);
      close(port_);
    }
  }
  BOOL setupWith(BYTE* rx, DWORD rxSize, BYTE* tx, DWORD txSize) {
    port_->dwLastError = 0x5A5A5A5A;
    return call(port_, &PORTFUNCTIONS::pPortSetup, rx, rxSize, tx, txSize);
  }
  bool own(const DWORD address) { return address && platform.arena().isBlock(PtrOf<void>(address)); }
  Board* b_ = nullptr;
  PortData* port_ = nullptr;
  PortRecord* r_ = nullptr;
};

TEST_F(PortSetupTest, DriverBuffersAreAllocatedAndOwned) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(port_->QInSize, 512u);
  EXPECT_EQ(port_->QOutSize, 256u);
  EXPECT_TRUE(own(port_->QInAddr));
  EXPECT_TRUE(own(port_->QOutAddr));
  EXPECT_EQ(platform.arena().sizeOf(PtrOf<void>(port_->QInAddr), "test"), 512u);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer | TxQueuePresent), OwnRxBuffer | OwnTxBuffer | TxQueuePresent);
}

TEST_F(PortSetupTest, DriverBuffersAreResizedInPlaceOfNewOnes) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  port_->QInCount = 5;
  port_->QOutCount = 6;
  ASSERT_TRUE(setupWith(nullptr, 2048, nullptr, 1024));
  EXPECT_EQ(port_->QInSize, 2048u);
  EXPECT_EQ(platform.arena().sizeOf(PtrOf<void>(port_->QInAddr), "test"), 2048u);
  EXPECT_EQ(platform.arena().sizeOf(PtrOf<void>(port_->QOutAddr), "test"), 1024u);
  EXPECT_EQ(port_->QInCount, 0u);
  EXPECT_EQ(port_->QOutCount, 0u);
}

TEST_F(PortSetupTest, CallerBuffersReplaceAndFreeTheDriversOwn) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  const DWORD oldRx = port_->QInAddr, oldTx = port_->QOutAddr;
  auto rx = buffer(100), tx = buffer(50);
  ASSERT_TRUE(setupWith(rx.data(), 100, tx.data(), 50));
  EXPECT_FALSE(platform.arena().isBlock(PtrOf<void>(oldRx)));
  EXPECT_FALSE(platform.arena().isBlock(PtrOf<void>(oldTx)));
  EXPECT_EQ(port_->QInAddr, LinearOf(rx.data()));
  EXPECT_EQ(port_->QOutAddr, LinearOf(tx.data()));
  EXPECT_EQ(port_->QInSize, 100u);
  EXPECT_EQ(port_->QOutSize, 50u);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer), 0);
  EXPECT_TRUE(r_->OpenFlags & TxQueuePresent);
  // Close never frees what a caller gave.
  configure(port_);
  close(port_);
  port_ = nullptr;
  EXPECT_TRUE(platform.arena().isBlock(rx.data()));
  EXPECT_TRUE(platform.arena().isBlock(tx.data()));
}

TEST_F(PortSetupTest, NoTransmitBufferAndSizeZeroMeansDirectMode) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  const DWORD oldTx = port_->QOutAddr;
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 0));
  EXPECT_FALSE(platform.arena().isBlock(PtrOf<void>(oldTx)));
  EXPECT_EQ(port_->QOutAddr, 0u);
  EXPECT_EQ(port_->QOutSize, 0u);
  EXPECT_EQ(r_->OpenFlags & (OwnTxBuffer | TxQueuePresent), 0);
}

// Failure rows: the call fails with dwLastError 0 and the queues keep what
// they had, except that a failed first transmit allocation takes the receive
// buffer the driver had just made with it.
TEST_F(PortSetupTest, FailedReceiveReallocationKeepsTheOldBuffer) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  const DWORD rx = port_->QInAddr, tx = port_->QOutAddr;
  faults().failNth(Site::Heap, 1);
  EXPECT_FALSE(setupWith(nullptr, 4096, nullptr, 256));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(port_->QInAddr, rx);
  EXPECT_EQ(port_->QInSize, 512u);
  EXPECT_TRUE(own(rx));
  EXPECT_EQ(port_->QOutAddr, tx);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer), OwnRxBuffer | OwnTxBuffer);
}

TEST_F(PortSetupTest, FailedTransmitReallocationKeepsTheOldBuffer) {
  ASSERT_TRUE(setupWith(nullptr, 512, nullptr, 256));
  const DWORD tx = port_->QOutAddr;
  faults().failNth(Site::Heap, 2);  // the receive reallocation succeeds
  EXPECT_FALSE(setupWith(nullptr, 512, nullptr, 4096));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(port_->QOutAddr, tx);
  EXPECT_EQ(port_->QOutSize, 256u);
  EXPECT_TRUE(own(tx));
  EXPECT_TRUE(r_->OpenFlags & OwnTxBuffer);
}

TEST_F(PortSetupTest, FailedReceiveAllocationFails) {
  faults().failNth(Site::Heap, 1);
  EXPECT_FALSE(setupWith(nullptr, 512, nullptr, 256));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer | TxQueuePresent), 0);
  EXPECT_EQ(port_->QInAddr, 0u);
}

TEST_F(PortSetupTest, FailedTransmitAllocationFreesTheNewReceiveBuffer) {
  const std::size_t blocks = platform.arena().liveBlocks();
  faults().failNth(Site::Heap, 2);
  EXPECT_FALSE(setupWith(nullptr, 512, nullptr, 256));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(faults().failed(Site::Heap), 1u);
  EXPECT_EQ(port_->QInAddr, 0u);
  EXPECT_EQ(port_->QInSize, 0u);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer | TxQueuePresent), 0);
  EXPECT_EQ(platform.arena().liveBlocks(), blocks) << "the receive buffer made by this call is gone again";
}

TEST_F(PortSetupTest, FailedTransmitAllocationLeavesTheCallersReceiveBuffer) {
  auto rx = buffer(100);
  faults().failNth(Site::Heap, 1);  // the receive side allocates nothing
  EXPECT_FALSE(setupWith(rx.data(), 100, nullptr, 256));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(faults().failed(Site::Heap), 1u);
  EXPECT_EQ(port_->QInAddr, LinearOf(rx.data()));
  EXPECT_EQ(port_->QInSize, 100u);
  EXPECT_EQ(r_->OpenFlags & (OwnRxBuffer | OwnTxBuffer | TxQueuePresent), 0);
  EXPECT_TRUE(platform.arena().isBlock(rx.data())) << "a caller's buffer is never freed";
}

TEST_F(PortSetupTest, ReceiveSizeZeroStillAllocates) {
  ASSERT_TRUE(setupWith(nullptr, 0, nullptr, 16));
  EXPECT_TRUE(own(port_->QInAddr));
  EXPECT_EQ(port_->QInSize, 0u);
  EXPECT_TRUE(r_->OpenFlags & OwnRxBuffer);
}

// A port that joins a line on which another port is open can be reached by the
// dispatch at any register access of its open, once it is in the line's chain.
// Here its channel holds a received character with the receive interrupt
// enabled, as a previous owner left it, when the open begins; the interrupt
// comes in, after the platform's latency, in the middle of the open, and the
// handlers must find the record ready.
TEST_F(PortOpenTest, PortJoiningABusyLineIsReadyWhenTheDispatchReachesIt) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  ASSERT_NE(openReady("COM5"), nullptr);  // the line is virtualised and unmasked
  auto& far = peer(b, 1);
  presetDivisor(b, 1, 8, false);  // 115200, as the previous owner left it
  far.send("x");
  runMs(1);
  ASSERT_EQ(uart(b, 1).rxCount(), 1u);
  b.write8(RegAt(1, REG_IER), IER_RDI);
  ASSERT_TRUE(uart(b, 1).interruptPending());
  tap(b).clear();
  PortData* port = open("COM6");
  ASSERT_NE(port, nullptr);
  EXPECT_GT(tap(b).int0Reads(), 0u) << "the line was dispatched during the open";
  runMs(1);
  EXPECT_FALSE(uart(b, 1).interruptPending()) << "the channel's receive interrupt was serviced";
  EXPECT_EQ(chain(RecordOf(port)).size(), 2u);
}

// --- close ---------------------------------------------------------------------------------------

class PortCloseTest : public PortOpenTest {
 protected:
  void SetUp() override {
    b_ = &addBoard();
    addPort(*b_, 1, "COM5");
    port_ = openReady("COM5", 9600);
    ASSERT_NE(port_, nullptr);
  }
  // The baud generator stops: nothing leaves the transmit FIFO any more.
  void stallTransmitter() { presetDivisor(*b_, 1, 0, false); }
  Board* b_ = nullptr;
  PortData* port_ = nullptr;
};

TEST_F(PortCloseTest, StalledTransmitterIsGivenUpAfter250msWithoutProgress) {
  stallTransmitter();
  queue(port_, 100);
  run(5 * kMilli);
  const DWORD stuck = port_->QOutCount;
  ASSERT_GT(stuck, 0u);
  const CloseOutcome out = closeWatching(port_, *b_, 1);
  ASSERT_TRUE(out.lastError.has_value());
  EXPECT_EQ(*out.lastError, -2);
  EXPECT_TRUE(out.recordGone);
  EXPECT_EQ(record("COM5"), nullptr);
  // System time counts whole milliseconds, so "250 ms" is 249 to 250 ms of
  // virtual time depending on where in a millisecond the wait began.
  ASSERT_NE(out.shutdownBegan, 0u);
  EXPECT_GE(out.shutdownBegan - out.began, 249 * kMilli);
  EXPECT_LT(out.shutdownBegan - out.began, 252 * kMilli);
  // Both waits for an idle transmitter give up after 200 ms each as well.
  EXPECT_GE(out.ended - out.began, 647 * kMilli);
  EXPECT_LT(out.ended - out.began, 660 * kMilli);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
}

// Close gives up on a queue that an XOFF holds. At 50 bit/s the character in
// the shift register is still leaving when the channel is shut, and the
// receive interrupt is still on for that wait: an XON arriving then must not
// start sending the abandoned queue, or the peer gets a piece of it.
TEST_F(PortCloseTest, XonAfterTheDrainGaveUpSendsNothingOfTheAbandonedQueue) {
  constexpr DWORD kSetXoffEscape = 1;
  auto& far = peer(*b_, 1);
  ASSERT_TRUE(configure(port_, [](_DCB& d) {
    d.BaudRate = 50;  // 200 ms a character, the FIFOs off
    d.BitMask = fBinary | fOutX;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
  }));
  queue(port_, 10);
  // The third character is taken into the holding register when the first
  // has left; output is held right after, so the third is the last to go.
  runMs(210);
  ASSERT_EQ(port_->QOutCount, 7u);
  DWORD out = 0;
  call(port_, &PORTFUNCTIONS::pPortEscapeFunction, kSetXoffEscape, 0u, &out);
  // The drain gives up 250 ms after the last take, while the third character
  // is in the shift register until 600 ms; an XON sent at 300 ms arrives in
  // that wait.
  const Nanos xonAt = now() + 90 * kMilli;
  bool xonSent = false;
  pollEvery(kMilli, [&] {
    if (now() < xonAt) return true;
    far.send("\x11");
    xonSent = true;
    return false;
  });
  const CloseOutcome closed = closeWatching(port_, *b_, 1);
  ASSERT_TRUE(xonSent);
  ASSERT_TRUE(closed.lastError.has_value());
  EXPECT_EQ(*closed.lastError, -2) << "the drain gave up";
  ASSERT_GT(closed.shutdownBegan, xonAt + 150 * kMilli) << "the XON arrived during the shutdown";
  runMs(500);
  EXPECT_EQ(far.text(), "abc") << "nothing of the abandoned queue after the XON";
}

TEST_F(PortCloseTest, QueueThatDrainsGivesZero) {
  auto& far = peer(*b_, 1);
  queue(port_, 100);
  const CloseOutcome out = closeWatching(port_, *b_, 1);
  ASSERT_TRUE(out.lastError.has_value());
  EXPECT_EQ(*out.lastError, 0);
  EXPECT_TRUE(out.recordGone);
  EXPECT_EQ(far.bytes().size(), 100u) << "everything queued went out before the channel was shut";
}

// The drain gives up after 250 ms without progress, not after 250 ms: a queue
// that takes a second to go out at 9600 bit/s goes out whole.
TEST_F(PortCloseTest, ALongDrainThatKeepsMovingIsNotCutShort) {
  auto& far = peer(*b_, 1);
  queue(port_, 1000);
  const CloseOutcome out = closeWatching(port_, *b_, 1);
  ASSERT_TRUE(out.lastError.has_value());
  EXPECT_EQ(*out.lastError, 0);
  EXPECT_GE(out.shutdownBegan - out.began, 1000 * kMilli) << "about 1.04 s of characters";
  EXPECT_EQ(far.bytes().size(), 1000u);
}

// On a slow line the last characters are still in the transmitter when the
// queue is empty: close waits for them as long as they take, at least 200 ms.
TEST_F(PortCloseTest, ASlowLineSendsItsLastCharactersBeforeTheChannelIsShut) {
  struct SlowCase {
    DWORD baud;
    BYTE byteSize, parity, stopBits;
  };
  auto& far = peer(*b_, 1);
  for (const SlowCase& c : {SlowCase{110, 8, 2, 2}, SlowCase{75, 8, 0, 0}, SlowCase{50, 7, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.baud << " bit/s");
    if (!port_) {
      port_ = openReady("COM5", 9600);
      ASSERT_NE(port_, nullptr);
    }
    const std::size_t before = far.received().size();
    ASSERT_TRUE(configure(port_, c.baud, c.byteSize, c.parity, c.stopBits));
    queue(port_, 4);
    const CloseOutcome out = closeWatching(port_, *b_, 1);
    port_ = nullptr;
    ASSERT_TRUE(out.lastError.has_value());
    EXPECT_EQ(*out.lastError, 0);
    std::size_t intact = 0;
    for (std::size_t i = before; i < far.received().size(); ++i) intact += !far.received()[i].error();
    EXPECT_EQ(intact, 4u);
    EXPECT_EQ(far.received().size() - before, 4u);
  }
}

// Close releases input flow control as a read that empties the ring would: the
// peer we held off with XOFF and a lowered RTS gets the XON and RTS back, so the
// next owner of the port does not find it stopped.
TEST_F(PortOpenTest, CloseReleasesInputFlowControl) {
  HeldOff h;
  ASSERT_NO_FATAL_FAILURE(openWithInputHeldOff(fBinary | fRTSFlow | fInX, h));
  auto& far = *h.far;
  PortData* port = h.port;
  ASSERT_FALSE(far.boardOutput(sim::Pin::RTS));
  ASSERT_EQ(RecordOf(port)->HoldFlags & (RxLinesLowered | XoffSent), RxLinesLowered | XoffSent);
  ASSERT_TRUE(close(port));
  runMs(5);
  EXPECT_EQ(far.text(), "\x13\x11") << "the XON goes out before the channel is shut";
  EXPECT_TRUE(far.boardOutput(sim::Pin::RTS));
}

// New queues start empty, so input flow control engaged on the old ones is
// released, and the high-water point follows the new receive queue's size.
TEST_F(PortOpenTest, NewQueuesReleaseInputFlowControlAndMoveTheHighWaterPoint) {
  HeldOff h;
  ASSERT_NO_FATAL_FAILURE(openWithInputHeldOff(fBinary | fRTSFlow | fInX, h));
  auto& far = *h.far;
  ASSERT_FALSE(far.boardOutput(sim::Pin::RTS));
  ASSERT_TRUE(setup(h.port, 256, 64));
  runMs(5);
  EXPECT_EQ(far.text(), "\x13\x11");
  EXPECT_TRUE(far.boardOutput(sim::Pin::RTS));
  EXPECT_EQ(RecordOf(h.port)->XoffPoint, 256u - 32u);
  far.send(std::string(240, 'r'));
  runMs(30);
  EXPECT_EQ(far.text(), "\x13\x11\x13") << "XOFF again at 224 characters, not at the old 32";
  EXPECT_EQ(h.port->QInCount, 240u);
  EXPECT_EQ(h.port->dwCommError, 0u);
}

// An XON that output flow control keeps from going out is waited for like a
// queued byte, but the result speaks of the queue only: it emptied, so 0.
TEST_F(PortOpenTest, CloseWaitsForAnXonHeldByCtsAndStillReportsAnEmptyQueue) {
  HeldOff h;
  ASSERT_NO_FATAL_FAILURE(openWithInputHeldOff(fBinary | fOutXCTSFlow | fInX, h));
  Board& b = *h.board;
  auto& far = *h.far;
  PortData* port = h.port;
  far.setInput(sim::Pin::CTS, false);
  runMs(1);
  ASSERT_TRUE(RecordOf(port)->HoldFlags & TxLinesDown);
  const CloseOutcome out = closeWatching(port, b, 0);
  ASSERT_TRUE(out.lastError.has_value());
  EXPECT_EQ(*out.lastError, 0);
  EXPECT_TRUE(out.recordGone);
  EXPECT_GE(out.shutdownBegan - out.began, 249 * kMilli) << "the XON was waited for";
  EXPECT_LT(out.shutdownBegan - out.began, 252 * kMilli);
  EXPECT_EQ(far.text(), "\x13") << "held by CTS to the end";
}

// An XON the transmit interrupt will never write is not waited for: in the
// ETX/ACK protocol XonChar is only the acknowledgement, and a port that
// another owner keeps is not ours to send on.
struct XonNeverSentCase {
  const char* name;
  DWORD protocol;
  bool takenByOther;
};

class CloseWithUnsendableXon : public PortOpenTest, public ::testing::WithParamInterface<XonNeverSentCase> {};

TEST_P(CloseWithUnsendableXon, DoesNotWaitForIt) {
  HeldOff h;
  ASSERT_NO_FATAL_FAILURE(openWithInputHeldOff(fBinary | fInX | GetParam().protocol, h));
  PortData* port = h.port;
  if (GetParam().takenByOther) {
    platform.vcomm().takeByOtherOwner("COM5");
    platform.vcomm().setOtherOwnerKeeps(true);
  }
  const Nanos began = now();
  ASSERT_TRUE(close(port));
  EXPECT_LT(now() - began, 5 * kMilli);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
}

INSTANTIATE_TEST_SUITE_P(Table, CloseWithUnsendableXon,
                         ::testing::Values(XonNeverSentCase{"HeldByAnotherOwner", 0, true},
                                           XonNeverSentCase{"EtxAckProtocol", fOutX | fEtxAck, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortCloseTest, OutputHeldByHandshakeAtSetupGivesUpAtOnce) {
  // No cable: CTS is down, and the settings ask for it.
  ASSERT_TRUE(configure(port_, 9600, 8, 0, 0, fBinary | fOutXCTSFlow));
  ASSERT_TRUE(RecordOf(port_)->HoldFlags & LinesDownAtSetup);
  queue(port_, 10);
  const CloseOutcome out = closeWatching(port_, *b_, 1);
  ASSERT_TRUE(out.lastError.has_value());
  EXPECT_EQ(*out.lastError, -2);
  EXPECT_TRUE(out.recordGone);
  EXPECT_LT(out.shutdownBegan - out.began, 1 * kMilli);
}

TEST_F(PortCloseTest, ShutdownQuiescesTheChannelWithTheLineMasked) {
  auto& far = peer(*b_, 1);
  const std::uint8_t mcrBefore = static_cast<std::uint8_t>(reg(*b_, 1, REG_MCR) | MCR_PRESCALER);
  b_->write8(RegAt(1, REG_MCR), mcrBefore | MCR_OUT1);
  tap(*b_).clear();
  std::vector<bool> maskedAtLoopbackByte;
  tap(*b_).onAccess = [&](const RegisterTap::Access& a) {
    if (a.write && a.offset == RegAt(1, REG_THR)) maskedAtLoopbackByte.push_back(platform.vpicd().masked(kIrq));
  };
  ASSERT_TRUE(close(port_));
  tap(*b_).onAccess = nullptr;

  std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
  for (const auto& a : tap(*b_).accesses)
    if (a.write) writes.emplace_back(a.offset - CHANNEL_BLOCK, a.value);
  const std::uint8_t mcr = mcrBefore | MCR_OUT1;
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected{
      {REG_IER, IER_RDI},
      {REG_FCR, 0x00},
      {REG_MCR, static_cast<std::uint8_t>(mcr | MCR_LOOP)},
      {REG_THR, 0x00},
      {REG_MCR, static_cast<std::uint8_t>(mcr & MCR_KEEP_AT_CLOSE)},
      {REG_IER, 0x00},
  };
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(maskedAtLoopbackByte, std::vector<bool>{true});
  EXPECT_EQ(reg(*b_, 1, REG_MCR), MCR_DTR | MCR_RTS | MCR_PRESCALER);
  run(10 * kMilli);
  EXPECT_TRUE(far.bytes().empty()) << "the loopback byte stays inside the chip";
}

// With the baud generator stopped the loopback byte cannot leave the
// transmitter; once loopback is off it would go out on the line as soon as the
// next owner sets a rate: a character no program wrote. Close empties the
// transmitter instead.
TEST_F(PortCloseTest, LoopbackByteThatCouldNotLeaveNeverReachesTheLine) {
  auto& far = peer(*b_, 1);
  stallTransmitter();
  ASSERT_TRUE(close(port_));
  EXPECT_EQ(b_->channel(1).txCount(), 0u) << "nothing is left for the line";
  presetDivisor(*b_, 1, 96, false);  // the next owner's 9600
  run(10 * kMilli);
  EXPECT_TRUE(far.bytes().empty()) << "the peer received " << far.bytes().size() << " character(s)";
  EXPECT_EQ(b_->channel(1).counters().bytesSent, 0u);
}

TEST_F(PortCloseTest, PortHeldByAnotherOwnerIsLeftUntouchedButTheLineAndResourceGoBack) {
  platform.vcomm().takeByOtherOwner("COM5");
  ASSERT_EQ(port_->LossByte & 1, 1);
  platform.vcomm().setOtherOwnerKeeps(true);
  tap(*b_).clear();
  PortRecord* r = RecordOf(port_);
  ASSERT_TRUE(close(port_));
  for (const auto& a : tap(*b_).accesses) EXPECT_FALSE(a.write) << "register " << a.offset << " written";
  EXPECT_FALSE(platform.arena().isBlock(r));
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_FALSE(platform.vcomm().heldByOtherOwner("COM5"));
}

// Input flow control engaged when another owner takes the port: if close
// cannot take the port back, the lines and the XON are the other owner's
// business and close writes nothing; if it can, the flow is released as for a
// port that was never taken.
struct TakenFlowCase {
  const char* name;
  bool otherOwnerKeeps;
};

class CloseOfATakenPortWithFlowEngaged : public PortOpenTest, public ::testing::WithParamInterface<TakenFlowCase> {};

TEST_P(CloseOfATakenPortWithFlowEngaged, ReleasesTheFlowOnlyWhenThePortComesBack) {
  const bool keeps = GetParam().otherOwnerKeeps;
  HeldOff h;
  ASSERT_NO_FATAL_FAILURE(openWithInputHeldOff(fBinary | fRTSFlow | fInX, h));
  Board& b = *h.board;
  auto& far = *h.far;
  PortData* port = h.port;
  ASSERT_FALSE(far.boardOutput(sim::Pin::RTS));
  platform.vcomm().takeByOtherOwner("COM5");
  platform.vcomm().setOtherOwnerKeeps(keeps);
  tap(b).clear();
  ASSERT_TRUE(close(port));
  if (keeps) {
    for (const auto& a : tap(b).accesses) EXPECT_FALSE(a.write) << "register " << a.offset << " written";
  }
  runMs(5);
  EXPECT_EQ(far.boardOutput(sim::Pin::RTS), !keeps);
  EXPECT_EQ(far.text(), keeps ? "\x13" : "\x13\x11");
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
}

INSTANTIATE_TEST_SUITE_P(Table, CloseOfATakenPortWithFlowEngaged,
                         ::testing::Values(TakenFlowCase{"OtherOwnerKeepsIt", true},
                                           TakenFlowCase{"OtherOwnerGivesItBack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortCloseTest, PortReclaimedFromAnotherOwnerIsShutDown) {
  platform.vcomm().takeByOtherOwner("COM5");
  tap(*b_).clear();
  ASSERT_TRUE(close(port_));
  EXPECT_EQ(tap(*b_).writesTo(1, REG_IER), (Bytes{IER_RDI, 0x00}));
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_FALSE(platform.vcomm().heldByOtherOwner("COM5"));
}

TEST_F(PortCloseTest, ContentionNotificationTracksTheOtherOwner) {
  platform.vcomm().takeByOtherOwner("COM5");
  EXPECT_EQ(port_->LossByte & 1, 1);
  platform.vcomm().giveBack("COM5");
  EXPECT_EQ(port_->LossByte & 1, 0);
  EXPECT_NE(ContentionNotify(LinearOf(port_), 0), 0u);
  EXPECT_EQ(port_->LossByte & 1, 1);
  EXPECT_NE(ContentionNotify(LinearOf(port_), 1), 0u);
  EXPECT_EQ(port_->LossByte & 1, 0);
  ASSERT_TRUE(close(port_));
}

TEST_F(PortCloseTest, ReclaimAsksTheHandlerOnlyForALostPort) {
  PortRecord* r = RecordOf(port_);
  EXPECT_TRUE(ReclaimPort(r));
  platform.vcomm().takeByOtherOwner("COM5");
  platform.vcomm().setOtherOwnerKeeps(true);
  EXPECT_FALSE(ReclaimPort(r));
  EXPECT_EQ(port_->LossByte & 1, 1);
  platform.vcomm().setOtherOwnerKeeps(false);
  EXPECT_TRUE(ReclaimPort(r));
  EXPECT_EQ(port_->LossByte & 1, 0);
  ASSERT_TRUE(close(port_));
}

TEST_F(PortCloseTest, CloseFreesTheDriversQueues) {
  const DWORD rx = port_->QInAddr, tx = port_->QOutAddr;
  ASSERT_TRUE(platform.arena().isBlock(PtrOf<void>(rx)));
  ASSERT_TRUE(close(port_));
  EXPECT_FALSE(platform.arena().isBlock(PtrOf<void>(rx)));
  EXPECT_FALSE(platform.arena().isBlock(PtrOf<void>(tx)));
  EXPECT_FALSE(platform.vcomm().portAnnounced("COM5") && record("COM5"));
}

}  // namespace
}  // namespace qx::serial::test
