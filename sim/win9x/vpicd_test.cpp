// Interrupt delivery: the flag, in-service, latency, chaining of shared
// handlers, unclaimed interrupts and storms.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

constexpr std::uint32_t kPhys = 0xFEB0'0000;
constexpr int kLine = 11;

// What the handlers of a test do and what they saw.
struct Script {
  std::vector<std::string> calls;  // "<name>@<ns>"
  int depth = 0, maxDepth = 0;
  bool sawFlagSet = false;
  bool eoi = true;        // end the interrupt
  bool quiet = true;      // silence the device
  BOOL result = TRUE;     // handled
  int extraReads = 0;     // register reads inside the handler
  bool eoiFirst = false;  // end the interrupt before the reads
  bool sti = false;       // and enable interrupts after ending it
};
Script* script;
DWORD gRegs;

BOOL Handler(HIRQ irq, VMHANDLE vm, DWORD ref) {
  Script& s = *script;
  Platform& p = Platform::current("handler");
  s.calls.push_back(std::string(1, static_cast<char>(ref)) + "@" + std::to_string(p.now()));
  EXPECT_EQ(vm, Get_Sys_VM_Handle());
  s.sawFlagSet |= p.cpu().interruptsEnabled();
  s.maxDepth = std::max(s.maxDepth, ++s.depth);
  if (s.quiet) _Reg_Write_Byte(gRegs + 1, 0);
  if (s.eoi && s.eoiFirst) VPICD_Phys_EOI(irq);
  if (s.sti) _Sti();
  for (int i = 0; i < s.extraReads; ++i) _Reg_Read_Byte(gRegs);
  if (s.eoi && !s.eoiFirst) VPICD_Phys_EOI(irq);
  --s.depth;
  return s.result;
}

VPICD_IRQ_Descriptor Descriptor(int line, char name, WORD options = VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA) {
  VPICD_IRQ_Descriptor d{};
  d.VID_IRQ_Number = static_cast<WORD>(line);
  d.VID_Options = options;
  d.VID_Hw_Int_Proc = ProcAddr(Handler);
  d.VID_Hw_Int_Ref = static_cast<DWORD>(name);
  return d;
}

struct Interrupts : PlatformTest {
  explicit Interrupts(Settings s = {}) : PlatformTest(s), dev(p.lines(), kLine) {
    script = &s_;
    p.bus().map(kPhys, 0x800, dev);
    gRegs = regs = _MapPhysToLinear(kPhys, 0x800, 0x80);
  }
  HIRQ virtualize(char name, WORD options = VPICD_OPT_CAN_SHARE | VPICD_OPT_REF_DATA) {
    auto d = Descriptor(kLine, name, options);
    HIRQ h = VPICD_Virtualize_IRQ(&d);
    EXPECT_NE(h, 0u);
    VPICD_Physically_Unmask(h);
    return h;
  }
  const LineCounters& counters() { return p.vpicd().counters(kLine); }
  Script s_;
  ToyDevice dev;
  DWORD regs;
};

TEST_F(Interrupts, DeliveredOnlyWhileTheFlagIsSetAfterTheLatency) {
  virtualize('a');
  const DWORD f = _Save_Flags_And_Cli();
  dev.raise();
  const Nanos raisedAt = p.now();
  for (int i = 0; i < 50; ++i) _Reg_Read_Byte(regs);  // far beyond the latency
  EXPECT_TRUE(s_.calls.empty());
  const Nanos enabledAt = p.now();
  _Restore_Flags(f);
  ASSERT_EQ(s_.calls.size(), 1u);
  EXPECT_EQ(s_.calls[0], "a@" + std::to_string(enabledAt));  // right after interrupts came back
  EXPECT_GT(enabledAt, raisedAt + p.settings().interruptLatency);
  EXPECT_FALSE(s_.sawFlagSet);
  EXPECT_TRUE(p.cpu().interruptsEnabled());

  // With the flag set, the handler comes between two register accesses once
  // the latency has passed.
  dev.raise();
  const Nanos again = p.now();
  while (s_.calls.size() < 2) _Reg_Read_Byte(regs);
  const Nanos entered = std::stoull(s_.calls[1].substr(2));
  EXPECT_GE(entered, again + p.settings().interruptLatency);
  EXPECT_LT(entered, again + p.settings().interruptLatency + p.settings().regReadCost);
  EXPECT_EQ(counters().delivered, 2u);
  EXPECT_EQ(counters().eois, 2u);
  EXPECT_EQ(counters().unclaimed, 0u);
}

TEST_F(Interrupts, IdleMachineTakesTheInterruptExactlyAfterTheLatency) {
  virtualize('a');
  p.scheduler().at(1 * kMilli, [&] { dev.raise(); });
  while (p.idleStep()) {
  }
  ASSERT_EQ(s_.calls.size(), 1u);
  EXPECT_EQ(s_.calls[0], "a@" + std::to_string(1 * kMilli + p.settings().interruptLatency));
}

// A program waiting for work sleeps through device events that give it none
// and wakes after an interrupt handler, after a time-out procedure, at a time
// it asked for, or at its limit.
TEST_F(Interrupts, AWaitingProgramWakesForWorkNotForDeviceEvents) {
  virtualize('a');
  int deviceEvents = 0;
  p.scheduler().at(1 * kMilli, [&] { ++deviceEvents; });
  p.scheduler().at(2 * kMilli, [&] { ++deviceEvents; });
  p.scheduler().at(3 * kMilli, [&] { dev.raise(); });
  ASSERT_TRUE(p.waitForWork());
  EXPECT_EQ(deviceEvents, 2);
  ASSERT_EQ(s_.calls.size(), 1u);
  EXPECT_EQ(s_.calls[0], "a@" + std::to_string(3 * kMilli + p.settings().interruptLatency));
  EXPECT_LT(p.now(), 3 * kMilli + p.settings().interruptLatency + kMicro);  // right after the handler

  p.wakeAt(5 * kMilli);
  p.scheduler().at(4 * kMilli, [&] { ++deviceEvents; });
  ASSERT_TRUE(p.waitForWork());
  EXPECT_EQ(p.now(), 5 * kMilli);
  EXPECT_EQ(deviceEvents, 3);

  static bool timedOut;
  timedOut = false;
  Set_Global_Time_Out(2, [](DWORD) { timedOut = true; }, 0);
  const Nanos setAt = p.now();
  ASSERT_TRUE(p.waitForWork());
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(p.now(), setAt + 2 * kMilli);

  p.scheduler().at(20 * kMilli, [&] { ++deviceEvents; });
  ASSERT_TRUE(p.waitForWork(10 * kMilli));
  EXPECT_EQ(p.now(), 10 * kMilli);
  EXPECT_EQ(deviceEvents, 3);
  p.scheduler().at(30 * kMilli, [&] { p.wake(); });
  ASSERT_TRUE(p.waitForWork());
  EXPECT_EQ(p.now(), 30 * kMilli);
  EXPECT_EQ(deviceEvents, 4);
  EXPECT_FALSE(p.waitForWork());  // nothing left that could happen
}

TEST_F(Interrupts, ASleepingDriverStillTakesInterruptsOnTime) {
  virtualize('a');
  p.scheduler().at(10 * kMilli, [&] { dev.raise(); });
  Time_Slice_Sleep(100);
  ASSERT_EQ(s_.calls.size(), 1u);
  EXPECT_EQ(s_.calls[0], "a@" + std::to_string(10 * kMilli + p.settings().interruptLatency));
  EXPECT_EQ(Get_System_Time(), 100u);
}

TEST_F(Interrupts, AHandlerIsNeverReenteredForItsLine) {
  virtualize('a');
  // The handler ends the interrupt, enables interrupts and keeps polling while
  // the device still asserts the line: the line is eligible again, but must
  // wait until the handler has returned.
  s_.quiet = false;
  s_.eoiFirst = true;
  s_.sti = true;
  s_.extraReads = 40;
  dev.raise();
  p.scheduler().at(150 * kMicro, [&] { dev.lower(); });
  p.advanceBy(300 * kMicro);
  EXPECT_EQ(s_.maxDepth, 1);
  EXPECT_GE(counters().delivered, 4u);  // taken again after each return while asserted
}

TEST_F(Interrupts, NotWhileInServiceUntilTheEndOfInterrupt) {
  const HIRQ h = virtualize('a');
  s_.eoi = false;  // claims it but does not end it yet
  s_.quiet = false;
  dev.raise();
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(s_.calls.size(), 1u);
  EXPECT_TRUE(p.vpicd().inService(kLine));
  EXPECT_EQ(counters().unclaimed, 0u);
  s_.eoi = true;
  s_.quiet = true;
  VPICD_Phys_EOI(h);  // the line is still asserted: taken again
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(s_.calls.size(), 2u);
  EXPECT_FALSE(p.vpicd().inService(kLine));
}

// Handlers of the chain tests: each notes its name (its reference data) in
// gLog; this one also silences the device and ends the interrupt.
std::vector<char>* gLog;

// A platform of its own for each case of a table, made current, with the
// toy device on kLine at kPhys.
struct FreshMachine {
  FreshMachine() {
    p.bus().map(kPhys, 0x800, dev);
    gRegs = _MapPhysToLinear(kPhys, 0x800, 0);
  }
  Platform p;
  CurrentPlatform use{p};
  ToyDevice dev{p.lines(), kLine};
};

BOOL NoteSilenceAndEnd(HIRQ irq, VMHANDLE, DWORD ref) {
  gLog->push_back(static_cast<char>(ref));
  _Reg_Write_Byte(gRegs + 1, 0);
  VPICD_Phys_EOI(irq);
  return TRUE;
}

TEST_F(Interrupts, NotHandledPassesToTheNextVirtualiserInOrder) {
  struct Case {
    BOOL firstResult;
    std::vector<char> called;
  };
  for (const Case& c : {Case{FALSE, {'a', 'b'}}, Case{TRUE, {'a'}}}) {
    FreshMachine m;
    Platform& fresh = m.p;
    ToyDevice& d = m.dev;
    std::vector<char> called;
    static BOOL first;
    gLog = &called;
    first = c.firstResult;
    auto a = Descriptor(kLine, 'a');
    a.VID_Hw_Int_Proc = ProcAddr(+[](HIRQ, VMHANDLE, DWORD ref) -> BOOL {
      gLog->push_back(static_cast<char>(ref));
      return first;
    });
    auto b = Descriptor(kLine, 'b');
    b.VID_Hw_Int_Proc = ProcAddr(NoteSilenceAndEnd);
    const HIRQ ha = VPICD_Virtualize_IRQ(&a);
    const HIRQ hb = VPICD_Virtualize_IRQ(&b);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    EXPECT_EQ(VPICD_Get_Virtualization_Count(kLine), 2u);
    VPICD_Physically_Unmask(ha);
    d.raise();
    fresh.advanceBy(100 * kMicro);
    EXPECT_EQ(called, c.called);
    if (c.firstResult) {  // a claimed it without ending it: the line stays in service
      EXPECT_TRUE(fresh.vpicd().inService(kLine));
    } else {
      EXPECT_EQ(fresh.vpicd().counters(kLine).eois, 1u);
    }
  }
}

// One virtualiser, or a chain of two: whatever the handlers answer and do to
// the chain while they run, the ones called are the ones that were there
// when the interrupt was taken, in order, until one claims it, and the
// line ends as their answers and ends say.
TEST_F(Interrupts, HandlersAreCalledAsTheChainWasWhenTaken) {
  struct Case {
    int virtualisers;
    BOOL firstResult;
    bool firstEnds;    // the first handler ends the interrupt (and silences the device)
    bool firstLeaves;  // the first handler ends its own virtualisation
    bool firstAdds;    // the first handler virtualises the line once more ('c')
    std::vector<char> called;
    std::uint64_t unclaimed;
    bool inService;
  };
  const Case cases[] = {
      {1, TRUE, true, false, false, {'a'}, 0, false},
      {1, TRUE, false, false, false, {'a'}, 0, true},
      {1, FALSE, false, false, false, {'a'}, 1, false},
      {1, FALSE, true, false, false, {'a'}, 0, false},
      {1, TRUE, true, true, false, {'a'}, 0, false},
      {1, FALSE, false, false, true, {'a'}, 1, false},
      {2, FALSE, false, false, false, {'a', 'b'}, 0, false},
      {2, FALSE, false, true, true, {'a', 'b'}, 0, false},
      {2, TRUE, false, false, true, {'a'}, 0, true},
  };
  static const Case* current;
  for (const Case& c : cases) {
    FreshMachine m;
    Platform& fresh = m.p;
    ToyDevice& d = m.dev;
    std::vector<char> called;
    current = &c;
    gLog = &called;
    auto a = Descriptor(kLine, 'a');
    a.VID_Hw_Int_Proc = ProcAddr(+[](HIRQ irq, VMHANDLE, DWORD ref) -> BOOL {
      gLog->push_back(static_cast<char>(ref));
      if (current->firstEnds) {
        _Reg_Write_Byte(gRegs + 1, 0);
        VPICD_Phys_EOI(irq);
      }
      if (current->firstLeaves) VPICD_Force_Default_Behavior(irq);
      if (current->firstAdds) {
        auto more = Descriptor(kLine, 'c');
        more.VID_Hw_Int_Proc = ProcAddr(NoteSilenceAndEnd);
        EXPECT_NE(VPICD_Virtualize_IRQ(&more), 0u);
      }
      return current->firstResult;
    });
    auto b = Descriptor(kLine, 'b');
    b.VID_Hw_Int_Proc = ProcAddr(NoteSilenceAndEnd);
    const HIRQ ha = VPICD_Virtualize_IRQ(&a);
    ASSERT_NE(ha, 0u);
    if (c.virtualisers == 2) {
      ASSERT_NE(VPICD_Virtualize_IRQ(&b), 0u);
    }
    VPICD_Physically_Unmask(ha);
    d.raise();
    const DWORD flags = _Save_Flags_And_Cli();
    fresh.advanceBy(100 * kMicro);
    _Restore_Flags(flags);  // one interrupt, then the flag is cleared again
    _Save_Flags_And_Cli();
    EXPECT_EQ(called, c.called) << "case " << (&c - cases);
    EXPECT_EQ(fresh.vpicd().counters(kLine).delivered, 1u) << "case " << (&c - cases);
    EXPECT_EQ(fresh.vpicd().counters(kLine).unclaimed, c.unclaimed) << "case " << (&c - cases);
    EXPECT_EQ(fresh.vpicd().inService(kLine), c.inService) << "case " << (&c - cases);
  }
}

TEST_F(Interrupts, SharingNeedsEveryVirtualisersConsent) {
  const WORD alone = VPICD_OPT_REF_DATA;
  auto solo = Descriptor(3, 'x', alone);
  auto shared = Descriptor(3, 'y');
  const HIRQ h = VPICD_Virtualize_IRQ(&solo);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(VPICD_Virtualize_IRQ(&shared), 0u);  // the first would not share
  VPICD_Force_Default_Behavior(h);
  EXPECT_EQ(VPICD_Get_Virtualization_Count(3), 0u);
  ASSERT_NE(VPICD_Virtualize_IRQ(&shared), 0u);
  EXPECT_EQ(VPICD_Virtualize_IRQ(&solo), 0u);  // the newcomer would not share
  auto bad = Descriptor(16, 'z');
  EXPECT_EQ(VPICD_Virtualize_IRQ(&bad), 0u);
  p.faults().set(Service::VirtualizeIrq);
  auto other = Descriptor(4, 'w');
  EXPECT_EQ(VPICD_Virtualize_IRQ(&other), 0u);
}

TEST_F(Interrupts, MaskingAndStatus) {
  auto d = Descriptor(kLine, 'a');
  const HIRQ h = VPICD_Virtualize_IRQ(&d);
  EXPECT_EQ(VPICD_Get_Complete_Status(h, Get_Sys_VM_Handle()) & VPICD_STAT_PHYS_MASK, VPICD_STAT_PHYS_MASK);  // lines start masked
  dev.raise();
  p.advanceBy(1 * kMilli);
  EXPECT_TRUE(s_.calls.empty());
  VPICD_Physically_Unmask(h);
  EXPECT_EQ(VPICD_Get_Complete_Status(h, Get_Sys_VM_Handle()) & VPICD_STAT_PHYS_MASK, 0u);
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(s_.calls.size(), 1u);
  VPICD_Physically_Mask(h);
  dev.raise();
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(s_.calls.size(), 1u);
}

TEST_F(Interrupts, AnInterruptNobodyEndsIsCountedUnclaimed) {
  virtualize('a');
  s_.eoi = false;
  s_.result = FALSE;  // silences the device but neither claims nor ends
  dev.raise();
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(counters().delivered, 1u);
  EXPECT_EQ(counters().unclaimed, 1u);
  EXPECT_EQ(counters().eois, 0u);
  EXPECT_FALSE(p.vpicd().inService(kLine));  // the controller ended it itself
  EXPECT_FALSE(p.vpicd().masked(kLine));
}

struct Storm : Interrupts {
  static Settings few() {
    Settings s;
    s.stormThreshold = 25;
    return s;
  }
  Storm() : Interrupts(few()) {}
};

TEST_F(Storm, AStormOfUnclaimedInterruptsMasksTheLine) {
  const HIRQ h = virtualize('a');
  s_.eoi = false;
  s_.quiet = false;
  s_.result = FALSE;
  dev.raise();  // and nobody ever silences it
  p.advanceBy(10 * kMilli);
  EXPECT_EQ(counters().unclaimed, 25u);
  EXPECT_EQ(counters().delivered, 25u);
  EXPECT_EQ(counters().stormMasks, 1u);
  EXPECT_EQ(VPICD_Get_Complete_Status(h, Get_Sys_VM_Handle()) & VPICD_STAT_PHYS_MASK, VPICD_STAT_PHYS_MASK);
}

// A driver that claims an interrupt and ends it later, outside its handler,
// has serviced the line: the unclaimed ones before it no longer count towards
// a storm.
TEST_F(Storm, AnInterruptEndedLaterBreaksTheRunOfUnclaimedOnes) {
  const HIRQ h = virtualize('a');
  s_.eoi = false;
  s_.quiet = false;
  s_.result = FALSE;
  dev.raise();
  auto until = [&](auto done) {
    for (int i = 0; i < 100000 && !done(); ++i) p.advanceBy(1 * kMicro);
    ASSERT_TRUE(done());
  };
  until([&] { return counters().unclaimed == 24; });
  s_.result = TRUE;  // claimed, and left in service
  until([&] { return counters().delivered == 25; });
  s_.result = FALSE;
  VPICD_Phys_EOI(h);  // ended by the driver after its handler returned
  until([&] { return counters().unclaimed == 25; });
  EXPECT_EQ(counters().stormMasks, 0u);
  EXPECT_FALSE(p.vpicd().masked(kLine));
}

TEST_F(Interrupts, UnvirtualisedUnmaskedLineIsUnclaimed) {
  p.vpicd().setMasked(5, false);
  InterruptLines::Source source(p.lines(), 5);
  source.drive(true);
  p.advanceBy(100 * kMicro);
  EXPECT_GE(p.vpicd().counters(5).unclaimed, 1u);
  source.drive(false);
}

// The time at which the processor could next take a line is kept as the
// lines change: after each step of this table it must be the earliest
// moment a line is asserted, unmasked, not in service and not dispatched,
// plus the latency, counted from when it last became so.
TEST_F(Interrupts, TheNextDueLineFollowsEveryChange) {
  const HIRQ h = virtualize('a');
  ToyDevice five(p.lines(), 5);
  const Nanos L = p.settings().interruptLatency;
  Vpicd& v = p.vpicd();
  std::optional<Nanos> mark;  // the moment a step noted
  auto note = [&] { mark = p.now(); };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<Nanos> due;  // after the step, from the noted moment; nullopt: none
    Nanos extra = 0;           // due = mark + L + extra
  };
  auto at = [&](Nanos extra = 0) { return std::optional<Nanos>(extra); };
  const std::optional<Nanos> none;
  const DWORD flags = _Save_Flags_And_Cli();
  const std::vector<Step> steps = {
      {"nothing asserted", [] {}, none},
      {"line 11 rises", [&] { dev.raise(), note(); }, at()},
      {"later, line 5 rises while masked", [&] { p.scheduler().advanceBy(kMicro), five.raise(); }, at()},
      {"line 5 unmasked: 11 is still first", [&] { v.setMasked(5, false); }, at()},
      {"line 5 falls and rises later: 11 is still first",
       [&] { five.lower(), p.scheduler().advanceBy(kMicro), five.raise(); }, at()},
      {"line 11 falls: 5 is due from its last rise", [&] { dev.lower(), note(); }, at()},
      {"line 5 masked", [&] { v.setMasked(5, true); }, none},
      {"line 5 unmasked later", [&] { p.scheduler().advanceBy(kMicro), v.setMasked(5, false), note(); }, at()},
      {"a longer latency", [&] { v.setLatency(3 * L); }, at(2 * L)},
      {"the latency back", [&] { v.setLatency(L); }, at()},
      {"line 5 falls", [&] { five.lower(); }, none},
      {"line 11 rises again", [&] { p.scheduler().advanceBy(kMicro), dev.raise(), note(); }, at()},
      {"line 11 masked by its handle", [&] { VPICD_Physically_Mask(h); }, none},
      {"and unmasked", [&] { VPICD_Physically_Unmask(h), note(); }, at()},
      {"taken, claimed and not ended: in service",
       [&] {
         s_.eoi = false, s_.quiet = false;
         _Restore_Flags(flags);
         p.advanceBy(2 * L);
         _Save_Flags_And_Cli();
       },
       none},
      {"in service, the line falls", [&] { dev.lower(); }, none},
      {"and rises again", [&] { p.scheduler().advanceBy(kMicro), dev.raise(); }, none},
      {"ended outside the handler: due from the end", [&] { VPICD_Phys_EOI(h), note(); }, at()},
      {"taken again, claimed and not ended",
       [&] {
         _Restore_Flags(flags);
         p.advanceBy(2 * L);
         _Save_Flags_And_Cli();
       },
       none},
      {"in service, the line falls and rises and falls",
       [&] { dev.lower(), dev.raise(), p.scheduler().advanceBy(kMicro), dev.lower(); }, none},
      {"ended with the line low", [&] { VPICD_Phys_EOI(h); }, none},
      {"the line rises", [&] { p.scheduler().advanceBy(kMicro), dev.raise(), note(); }, at()},
      // The handler returns one service call after it was entered.
      {"taken and not claimed: due from its return",
       [&] {
         s_.result = FALSE;
         _Restore_Flags(flags);
         for (int i = 0; i < 1000 && v.counters(kLine).unclaimed == 0; ++i) p.advanceBy(kMicro / 10);
         ASSERT_EQ(v.counters(kLine).unclaimed, 1u);
         _Save_Flags_And_Cli();
         mark = std::stoull(s_.calls.back().substr(2));
       },
       at(p.settings().callCost)},
      {"line 11 falls", [&] { dev.lower(); }, none},
  };
  for (const Step& s : steps) {
    s.act();
    if (!s.due)
      EXPECT_EQ(v.nextDue(), std::nullopt) << s.what;
    else
      EXPECT_EQ(v.nextDue(), std::optional<Nanos>(*mark + L + *s.due)) << s.what;
  }
}

// Lines asserted together are taken in the order of a PC's two controllers: the
// second one's lines 8-15 come in on the first one's input 2.
std::vector<int>* gTaken;
std::array<ToyDevice*, InterruptLines::kCount> gDevices{};

BOOL TakeAndSilence(HIRQ irq, VMHANDLE, DWORD line) {
  gTaken->push_back(static_cast<int>(line));
  gDevices[line]->lower();
  VPICD_Phys_EOI(irq);
  return TRUE;
}

TEST(InterruptPriority, CascadedControllersOrder) {
  Platform p;
  CurrentPlatform use(p);
  std::vector<int> taken;
  gTaken = &taken;
  const std::vector<int> lines = {7, 5, 15, 3, 11, 9, 1, 4};
  std::vector<std::unique_ptr<ToyDevice>> devices;
  for (int n : lines) {
    devices.push_back(std::make_unique<ToyDevice>(p.lines(), n));
    gDevices[n] = devices.back().get();
    VPICD_IRQ_Descriptor d{};
    d.VID_IRQ_Number = static_cast<WORD>(n);
    d.VID_Options = VPICD_OPT_REF_DATA;
    d.VID_Hw_Int_Proc = ProcAddr(TakeAndSilence);
    d.VID_Hw_Int_Ref = static_cast<DWORD>(n);
    const HIRQ h = VPICD_Virtualize_IRQ(&d);
    ASSERT_NE(h, 0u);
    VPICD_Physically_Unmask(h);
  }
  const DWORD f = _Save_Flags_And_Cli();
  for (auto& d : devices) d->raise();
  p.advanceBy(1 * kMilli);  // every line is due long before the flag comes back
  EXPECT_TRUE(taken.empty());
  _Restore_Flags(f);
  p.advanceBy(1 * kMilli);
  EXPECT_EQ(taken, (std::vector<int>{1, 9, 11, 15, 3, 4, 5, 7}));
  gDevices = {};
}

using InterruptsDeathTest = Interrupts;
// Handles of virtualisations on several lines, some shared, some ended:
// each live handle reaches its own line, whatever came before or after it;
// an ended one, and any other number, reaches none.
TEST_F(InterruptsDeathTest, EachHandleReachesItsOwnLine) {
  struct Case {
    int line;
    bool ended;  // its virtualisation was ended by VPICD_Force_Default_Behavior
  };
  const Case cases[] = {{3, false}, {9, true}, {9, false}, {3, false}, {14, false}, {9, true}, {5, false}};
  std::vector<HIRQ> handles;
  for (const Case& c : cases) {
    auto d = Descriptor(c.line, 'x');
    handles.push_back(VPICD_Virtualize_IRQ(&d));
    ASSERT_NE(handles.back(), 0u);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].ended) VPICD_Force_Default_Behavior(handles[i]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.ended) {
      EXPECT_DEATH(VPICD_Phys_EOI(handles[i]), "VPICD_Phys_EOI: 0x[0-9a-f]+ is not a handle of a virtualised line");
      continue;
    }
    const std::uint64_t eois = p.vpicd().counters(c.line).eois;
    VPICD_Phys_EOI(handles[i]);
    EXPECT_EQ(p.vpicd().counters(c.line).eois, eois + 1) << "handle " << i;
    VPICD_Physically_Unmask(handles[i]);
    EXPECT_FALSE(p.vpicd().masked(c.line)) << "handle " << i;
    VPICD_Physically_Mask(handles[i]);
    EXPECT_EQ(VPICD_Get_Complete_Status(handles[i], 0), DWORD{VPICD_STAT_PHYS_MASK}) << "handle " << i;
  }
  EXPECT_EQ(VPICD_Get_Virtualization_Count(9), 1u);
  for (HIRQ other : {handles.front() - 1, handles.back() + 1, HIRQ{0}, ~HIRQ{0}})
    EXPECT_DEATH(VPICD_Phys_EOI(other), "is not a handle of a virtualised line") << other;
}

TEST_F(InterruptsDeathTest, UnknownHandlesAreFatal) {
  const HIRQ h = virtualize('a');
  VPICD_Force_Default_Behavior(h);
  EXPECT_EQ(VPICD_Get_Virtualization_Count(kLine), 0u);
  EXPECT_DEATH(VPICD_Phys_EOI(h), "VPICD_Phys_EOI: 0x[0-9a-f]+ is not a handle of a virtualised line");
  EXPECT_DEATH(VPICD_Get_Complete_Status(0, 0), "VPICD_Get_Complete_Status: 0 is not a handle");
}

}  // namespace
}  // namespace qx::sim::win9x::test

namespace qx::sim::win9x::test {
namespace {
struct LivelockDeathTest : Interrupts {
  static Settings few() {
    Settings s;
    s.livelockLimit = 500;
    return s;
  }
  LivelockDeathTest() : Interrupts(few()) {}
};

TEST_F(LivelockDeathTest, AHandlerThatNeverSilencesItsDeviceLivelocksLoudly) {
  virtualize('a');
  // Claims and ends every interrupt, but the device keeps asserting, and the
  // handler runs longer after its end of interrupt than the latency.
  s_.quiet = false;
  s_.eoiFirst = true;
  s_.extraReads = 10;
  dev.raise();
  EXPECT_DEATH(p.advanceBy(1 * kMilli), "500 interrupts and time-outs in a row without a return");
}
}  // namespace
}  // namespace qx::sim::win9x::test
