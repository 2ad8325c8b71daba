// The processor as the drivers see it: the clock, sync points, the interrupt
// flag, register access and global time-outs.
#include <cstdint>
#include <functional>
#include <string>

#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

// Runs driver-style code against the simulated processor and checks what it can observe: register
// values, elapsed time, the interrupt flag and the order of time-outs. Simulated time moves when a
// service or register access costs some or when a test sleeps or advances the platform, so results
// are exact and polling loops can end. The Cpu fixture maps a toy device on interrupt 9 at this
// address, and the time-out tests add a log to it. Handlers and time-out procedures are plain
// functions, so they exchange data with the tests through globals and static variables.
constexpr std::uint32_t kPhys = 0xFEB0'0000;

struct Cpu : PlatformTest {
  Cpu() : dev(p.lines(), 9) {
    p.bus().map(kPhys, 0x800, dev);
    regs = _MapPhysToLinear(kPhys, 0x800, 0x80);
  }
  ToyDevice dev;
  DWORD regs;
};

// The window is counted in blocks of 0x200 bytes, with reads first and writes second. Offsets
// 0x200 and 0x205 fall into block 1 and 0x605 into block 3, so block 2 stays at zero and the
// window adds up to 3 reads and 2 writes.
TEST_F(Cpu, RegisterAccessCostsTimeAndIsCountedPerBlock) {
  ASSERT_NE(regs, 0xFFFF'FFFFu);
  EXPECT_GE(regs, Mmio::kLinearBase);
  const Nanos t0 = p.now();
  _Reg_Write_Byte(regs, 0x5A);
  EXPECT_EQ(p.now() - t0, p.settings().regWriteCost);
  EXPECT_EQ(_Reg_Read_Byte(regs), 0x5A);
  EXPECT_EQ(p.now() - t0, p.settings().regWriteCost + p.settings().regReadCost);
  _Reg_Read_Byte(regs + 0x200);
  _Reg_Write_Byte(regs + 0x205, 0);
  _Reg_Read_Byte(regs + 0x605);
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 0), (AccessCount{1, 1}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 1), (AccessCount{1, 1}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 2), (AccessCount{0, 0}));
  EXPECT_EQ(p.mmio().blockAccesses(kPhys, 3), (AccessCount{1, 0}));
  EXPECT_EQ(p.mmio().windowAccesses(kPhys), (AccessCount{3, 2}));
  EXPECT_EQ(_MapPhysToLinear(kPhys + 0x200, 0x200, 0), regs + 0x200);  // inside the mapping: same addresses
}

// An access whose sync point meets a device event runs the event first, at
// its own time, and sees what it did; one due after the access's end waits.
// With the flag clear (a handler's accesses) and set, reads and writes, an
// event one nanosecond before the end of the access's cost, at it, and one
// after it.
struct DueOnTheWayCase {
  std::int64_t offset;  // the event's time, less one, from the end of the access's cost
  bool runs;
};

class DueOnTheWay : public Cpu, public ::testing::WithParamInterface<DueOnTheWayCase> {};

TEST_P(DueOnTheWay, RunsBeforeTheAccessAtItsOwnTime) {
  const DueOnTheWayCase& c = GetParam();
  for (bool flag : {false, true})
    for (bool write : {false, true}) {
      const std::string what = std::string(flag ? "flag set, " : "flag clear, ") + (write ? "write" : "read");
      if (flag)
        p.cpu().enable();
      else
        p.cpu().disable();
      dev.regs[3] = 0x11;
      _Reg_Read_Byte(regs + 3);  // the way to the device is the access before's
      const Nanos cost = write ? p.settings().regWriteCost : p.settings().regReadCost;
      const Nanos end = p.now() + cost;
      const auto at = static_cast<Nanos>(static_cast<std::int64_t>(end) + c.offset - 1);
      Nanos ranAt = 0;
      p.scheduler().at(at, [&] {
        ranAt = p.now();
        dev.regs[3] = 0x22;
      });
      if (write) {
        _Reg_Write_Byte(regs + 4, 0x33);
        EXPECT_EQ(dev.regs[4], 0x33) << what;
        EXPECT_EQ(dev.regs[3], c.runs ? 0x22 : 0x11) << what;
      } else {
        EXPECT_EQ(_Reg_Read_Byte(regs + 3), c.runs ? 0x22 : 0x11) << what;
      }
      EXPECT_EQ(p.now(), end) << what;
      EXPECT_EQ(ranAt, c.runs ? at : 0) << what;
      p.advanceTo(end + 10);  // what waited runs now
      EXPECT_EQ(dev.regs[3], 0x22) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Times, DueOnTheWay,
                         ::testing::Values(DueOnTheWayCase{0, true},    // a nanosecond before the end
                                           DueOnTheWayCase{1, true},    // at the end
                                           DueOnTheWayCase{2, false},   // a nanosecond after it
                                           DueOnTheWayCase{-98, true}));  // early in the access

// Mapping succeeds although no device answers there. Reads give 0xFF, and the accesses are counted
// all the same.
TEST_F(Cpu, UndecodedPhysicalAddressesFloat) {
  const DWORD far = _MapPhysToLinear(0xFD00'0000, 0x800, 0);
  EXPECT_EQ(_Reg_Read_Byte(far + 3), 0xFF);
  _Reg_Write_Byte(far + 3, 0);  // goes nowhere
  EXPECT_EQ(p.mmio().windowAccesses(0xFD00'0000), (AccessCount{1, 1}));
}

TEST_F(Cpu, MapFailureCanBeInjected) {
  p.faults().set(Service::MapPhysToLinear);
  EXPECT_EQ(_MapPhysToLinear(kPhys, 0x800, 0x80), 0xFFFF'FFFFu);
}

using CpuDeathTest = Cpu;
// Offset 0x800 is the first byte behind the window. EXPECT_DEATH runs its statement in a child
// process, so the machine of this test goes on unharmed.
TEST_F(CpuDeathTest, RegisterAccessOutsideAnyWindowIsFatal) {
  EXPECT_DEATH(_Reg_Read_Byte(regs + 0x800), "_Reg_Read_Byte: linear address 0x[0-9a-f]+ lies in no mapped register window");
  EXPECT_DEATH(_Reg_Write_Byte(0x1000, 1), "_Reg_Write_Byte: linear address 0x1000 lies in no mapped");
}

TEST_F(Cpu, PollingBoundedBySystemTimeEnds) {
  const DWORD start = Get_System_Time();
  unsigned polls = 0;
  // Nothing but the cost of the two calls moves the clock here, so a free time query and a free
  // register read would make this loop endless.
  while (Get_System_Time() - start < 5) {
    _Reg_Read_Byte(regs);
    ++polls;
  }
  // Each round costs a register read and a time query.
  const Nanos round = p.settings().regReadCost + p.settings().callCost;
  // The tolerance of 2 allows for the first query and the partly used round at the end.
  EXPECT_NEAR(static_cast<double>(polls), static_cast<double>(5 * kMilli / round), 2.0);
  EXPECT_EQ(Get_System_Time(), 5u);
}

TEST_F(Cpu, SleepAndSystemTimeInMilliseconds) {
  Time_Slice_Sleep(100);
  EXPECT_EQ(Get_Last_Updated_System_Time(), 100u);
  p.advanceBy(2500 * kMicro);
  // 100 ms and 2500 microseconds make 102.5 ms, which is reported as whole milliseconds, rounded
  // down.
  EXPECT_EQ(Get_System_Time(), 102u);
}

// Each save returns the state it found, so the values have to be restored in reverse order.
// Restoring the inner one first leaves interrupts off, because they were already off when it was
// saved.
TEST_F(Cpu, SaveFlagsAndCliNestsAndRestores) {
  EXPECT_TRUE(p.cpu().interruptsEnabled());
  const DWORD outer = _Save_Flags_And_Cli();
  EXPECT_FALSE(p.cpu().interruptsEnabled());
  const DWORD inner = _Save_Flags_And_Cli();
  _Restore_Flags(inner);
  EXPECT_FALSE(p.cpu().interruptsEnabled());  // inner saw them disabled
  _Restore_Flags(outer);
  EXPECT_TRUE(p.cpu().interruptsEnabled());
  _Save_Flags_And_Cli();
  _Sti();
  EXPECT_TRUE(p.cpu().interruptsEnabled());
  DWORD cell = 7;
  EXPECT_EQ(_Locked_Exchange(&cell, 9), 7u);
  EXPECT_EQ(cell, 9u);
}

// The last-updated system time moves with the timer interrupt, which the
// processor cannot take while its interrupt flag is clear: in a section with
// interrupts disabled, in an interrupt handler and in a time-out procedure it
// stands still while the system time goes on.
std::function<void()>* gBody;
// The device is silenced before the end of interrupt is sent, since a line that is still raised
// could interrupt again. The reference data carries the linear address of the registers.
BOOL RunBodyInHandler(HIRQ irq, VMHANDLE, DWORD ref) {
  (*gBody)();
  _Reg_Write_Byte(ref + 1, 0);  // silence the device
  VPICD_Phys_EOI(irq);
  return TRUE;
}

// Runs one body in three contexts that have interrupts disabled. It polls for 3 ms of system time
// and expects the last-updated time to be what it was on entry.
TEST_F(Cpu, LastUpdatedTimeStandsStillWhileInterruptsAreDisabled) {
  struct Context {
    const char* name;
    void (*run)(Cpu& t);
  };
  const Context contexts[] = {
      {"cli section",
       [](Cpu&) {
         const DWORD f = _Save_Flags_And_Cli();
         (*gBody)();
         _Restore_Flags(f);
       }},
      {"interrupt handler",
       [](Cpu& t) {
         VPICD_IRQ_Descriptor d{};
         d.VID_IRQ_Number = 9;
         // This option asks for the reference data to be handed to the handler, which needs it to
         // find the device's registers.
         d.VID_Options = VPICD_OPT_REF_DATA;
         d.VID_Hw_Int_Proc = ProcAddr(RunBodyInHandler);
         d.VID_Hw_Int_Ref = t.regs;
         const HIRQ h = VPICD_Virtualize_IRQ(&d);
         ASSERT_NE(h, 0u);
         VPICD_Physically_Unmask(h);
         t.dev.raise();
         t.p.advanceBy(10 * kMilli);
         VPICD_Force_Default_Behavior(h);
       }},
      {"time-out procedure",
       [](Cpu& t) {
         Set_Global_Time_Out(1, [](DWORD) { (*gBody)(); }, 0);
         t.p.advanceBy(10 * kMilli);
       }},
  };
  for (const Context& c : contexts) {
    Time_Slice_Sleep(2);
    bool ran = false;
    std::function<void()> body = [&] {
      // Two of the contexts run the body only if the simulator delivers an interrupt or a
      // time-out, so without this flag the test could pass with nothing checked.
      ran = true;
      const DWORD entry = Get_Last_Updated_System_Time();
      const DWORD start = Get_System_Time();
      while (Get_System_Time() - start < 3) _Reg_Read_Byte(regs);
      EXPECT_EQ(Get_Last_Updated_System_Time(), entry) << c.name;
    };
    // The pointer refers to a local of this round and has to be set before run, which calls
    // through it.
    gBody = &body;
    c.run(*this);
    EXPECT_TRUE(ran) << c.name;
    EXPECT_TRUE(p.cpu().interruptsEnabled()) << c.name;
    EXPECT_EQ(Get_Last_Updated_System_Time(), Get_System_Time()) << c.name << ": caught up once they are enabled";
  }
}

using LastUpdatedDeathTest = Cpu;
// The time read in the loop stands still, so the difference stays 0 and never reaches 200. The
// simulator's fatal message has to end it.
TEST_F(LastUpdatedDeathTest, PollingItWithInterruptsDisabledStopsTheMachine) {
  // On the real machine such a loop never ends.
  EXPECT_DEATH(
      {
        _Save_Flags_And_Cli();
        const DWORD start = Get_Last_Updated_System_Time();
        while (Get_Last_Updated_System_Time() - start < 200) _Reg_Read_Byte(regs);
      },
      "Get_Last_Updated_System_Time: .* interrupts disabled");
}

// A sleep gives up the processor to other work; an interrupt handler or a
// time-out procedure has nothing to give it up to.
BOOL SleepInHandler(HIRQ, VMHANDLE, DWORD) {
  Time_Slice_Sleep(100);
  return TRUE;
}

using SleepDeathTest = Cpu;
TEST_F(SleepDeathTest, NotInsideAnInterruptHandlerOrATimeOut) {
  VPICD_IRQ_Descriptor d{};
  d.VID_IRQ_Number = 9;
  d.VID_Hw_Int_Proc = ProcAddr(SleepInHandler);
  const HIRQ h = VPICD_Virtualize_IRQ(&d);
  ASSERT_NE(h, 0u);
  VPICD_Physically_Unmask(h);
  EXPECT_DEATH(
      {
        dev.raise();
        p.advanceBy(1 * kMilli);
      },
      "Time_Slice_Sleep: called from an interrupt handler");
  // The interrupt was raised in the child process of EXPECT_DEATH, so here the handler is still
  // installed and has to be released.
  VPICD_Force_Default_Behavior(h);
  EXPECT_DEATH(
      {
        Set_Global_Time_Out(1, [](DWORD) { Time_Slice_Sleep(100); }, 0);
        p.advanceBy(10 * kMilli);
      },
      "Time_Slice_Sleep: called from a time-out procedure");
  // In ordinary driver code the sleep is what it always was.
  const DWORD before = Get_System_Time();
  Time_Slice_Sleep(100);
  EXPECT_EQ(Get_System_Time() - before, 100u);
}

// --- time-outs ---

std::vector<std::pair<DWORD, DWORD>>* fired;  // (refData, system time)
// Takes the time from the platform's clock instead of a service, so that recording does not add
// the cost of a call to the times being checked.
void Record(DWORD ref) { fired->push_back({ref, static_cast<DWORD>(Platform::current("test").now() / kMilli)}); }

struct TimeOuts : Cpu {
  TimeOuts() { fired = &log; }
  std::vector<std::pair<DWORD, DWORD>> log;
};

// Time-outs due at the same moment run in the order they were set, so 10 comes before 11, both at
// 10 ms. A delay of 0 is valid and runs first, and the cancelled 20 leaves no entry.
TEST_F(TimeOuts, FireInDueOrderAndCancelledOnesNever) {
  Set_Global_Time_Out(30, Record, 30);
  Set_Global_Time_Out(10, Record, 10);
  const HTIMEOUT cancelled = Set_Global_Time_Out(20, Record, 20);
  Set_Global_Time_Out(10, Record, 11);  // same time: the order they were set
  Set_Global_Time_Out(0, Record, 0);
  ASSERT_NE(cancelled, 0u);
  Cancel_Time_Out(cancelled);
  Cancel_Time_Out(0);  // does nothing
  Time_Slice_Sleep(100);
  EXPECT_EQ(log, (std::vector<std::pair<DWORD, DWORD>>{{0, 0}, {10, 10}, {11, 10}, {30, 30}}));
  Cancel_Time_Out(cancelled);  // long gone: still nothing
  EXPECT_EQ(p.vmm().pendingTimeOuts(), 0u);
}

// The time-out is due after 1 ms but interrupts stay off for 3 ms, so it is held back and runs as
// soon as the flags are restored, with no further time passing.
TEST_F(TimeOuts, WaitWhileInterruptsAreDisabledAndRunWithThemDisabled) {
  // Static, because the procedure is a lambda without captures and could not reach an ordinary
  // local.
  static bool flagInside;
  Set_Global_Time_Out(1, [](DWORD) { flagInside = Platform::current("t").cpu().interruptsEnabled(); fired->push_back({1, 0}); }, 0);
  const DWORD f = _Save_Flags_And_Cli();
  const DWORD start = Get_System_Time();
  while (Get_System_Time() - start < 3) _Reg_Read_Byte(regs);
  EXPECT_TRUE(log.empty());
  _Restore_Flags(f);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(flagInside);
  EXPECT_TRUE(p.cpu().interruptsEnabled());
}

// Each run sets the next until left drops from 3 to 0, so there are three runs, each 100 ms after
// the one before. The idle loop ends once the third run sets no successor.
TEST_F(TimeOuts, AProcedureMaySetItsSuccessor) {
  static int left;
  left = 3;
  // The variable is static so that the lambda can name itself without a capture.
  static TIMEOUT_PROC tick = [](DWORD ref) {
    Record(ref);
    if (--left) Set_Global_Time_Out(100, tick, ref + 1);
  };
  Set_Global_Time_Out(100, tick, 1);
  while (p.idleStep()) {
  }
  EXPECT_EQ(log, (std::vector<std::pair<DWORD, DWORD>>{{1, 100}, {2, 200}, {3, 300}}));
}

// --- strings ---

TEST_F(Cpu, StringHelpers) {
  char buf[64];
  struct Case {
    std::string want;
    DWORD n;
  };
  EXPECT_EQ(_lstrlen("COM12"), 5u);
  EXPECT_EQ(_lstrlen(""), 0u);
  // The count includes the terminator, so 5 leaves room for the four characters QXSE.
  EXPECT_STREQ(_lstrcpyn(buf, "QXSERIAL", 5), "QXSE");
  EXPECT_STREQ(_lstrcpyn(buf, "AB", 10), "AB");
  // All results share buf, so each is copied into a string before the next call overwrites it. In
  // "%04d" the sign counts towards the width, which turns -7 into -007.
  const std::pair<std::string, std::string> cases[] = {
      {[&] { _Sprintf(buf, "%s(COM%d)", "PCI2x/PE2x Com Port", 7); return std::string(buf); }(), "PCI2x/PE2x Com Port(COM7)"},
      {[&] { _Sprintf(buf, "%02X%02x", 0xA, 0xBC); return std::string(buf); }(), "0Abc"},
      {[&] { _Sprintf(buf, "[%5d|%d|%u]", -42, 3, 4000000000u); return std::string(buf); }(), "[  -42|3|4000000000]"},
      {[&] { _Sprintf(buf, "%c%c%%%08X", 'o', 'k', 0xDEADBEEF); return std::string(buf); }(), "ok%DEADBEEF"},
      {[&] { _Sprintf(buf, "%04d %3s", -7, "a"); return std::string(buf); }(), "-007   a"},
  };
  for (auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(_Sprintf(buf, "COM%u", 123u), 6u);
}

}  // namespace
}  // namespace qx::sim::win9x::test

namespace qx::sim::win9x::test {
namespace {

// For PnP_New_DevNode the sum of ebx and edx goes to eax while the function itself returns
// VXD_FAILURE, so the test can tell the two result paths apart. Other messages leave eax alone.
DWORD ToyControl(DWORD msg, DWORD ebx, DWORD edx, DWORD* eax) {
  if (msg != PnP_New_DevNode) return msg == Sys_Dynamic_Device_Init ? VXD_SUCCESS : VXD_FAILURE;
  *eax = ebx + edx;
  return VXD_FAILURE;
}

TEST_F(Cpu, ControlMessagesReachTheDriverThroughItsDescriptor) {
  VxD_Desc_Block ddb{};
  ddb.DDB_Control_Proc = ProcAddr(ToyControl);
  EXPECT_EQ(p.control(ddb, Sys_Dynamic_Device_Init), VXD_SUCCESS);
  EXPECT_EQ(p.control(ddb, Sys_Dynamic_Device_Exit), VXD_FAILURE);
  DWORD eax = 0;
  EXPECT_EQ(p.control(ddb, PnP_New_DevNode, 0x40, DLVXD_LOAD_DEVLOADER, &eax), VXD_FAILURE);
  // 0x41 is the 0x40 passed in ebx plus the load code passed in edx, which proves that both
  // arguments arrived and that eax came back despite the failure result.
  EXPECT_EQ(eax, 0x41u);
}

}  // namespace
}  // namespace qx::sim::win9x::test
