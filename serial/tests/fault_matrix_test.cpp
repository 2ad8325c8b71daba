// The port driver's fault matrix: every heap and list allocation of each phase
// failed in turn, every platform service the driver can see failing, faults on
// the cable, another owner taking the port during a transfer, and a board pulled
// out while its ports are open. Each row checks the outcome the driver promises
// for that failure, that nothing it allocated is left behind, and that the same
// step succeeds again once the fault is gone.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::Pin;
using sim::win9x::Service;
using sim::win9x::Site;

constexpr int kIrq = 10;

// What the driver holds of the platform's memory: heap blocks, list nodes and
// lists.
struct Held {
  std::size_t heap = 0, nodes = 0, lists = 0;
  bool operator==(const Held&) const = default;
  Held plus(std::size_t h, std::size_t n) const { return {heap + h, nodes + n, lists}; }
};
void PrintTo(const Held& h, std::ostream* os) {
  *os << "{heap " << h.heap << ", nodes " << h.nodes << ", lists " << h.lists << "}";
}

const char* SiteName(Site s) {
  switch (s) {
    case Site::Heap: return "Heap";
    case Site::ListNode: return "ListNode";
    case Site::ListCreate: return "ListCreate";
    default: return "?";
  }
}

constexpr Site kSites[] = {Site::Heap, Site::ListNode, Site::ListCreate};

class FaultMatrix : public SerialTest {
 protected:
  Held held() {
    auto& vmm = platform.vmm();
    return {vmm.liveHeapBlocks(), vmm.liveListNodes(), vmm.liveLists()};
  }

  // Sends a few bytes through the port and a loopback plug and reads them back:
  // the port works.
  ::testing::AssertionResult echoes(PortData* port, const std::string& text = "fault matrix") {
    auto out = buffer(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    DWORD written = 0;
    call(port, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(text.size()), &written);
    if (written != text.size()) return ::testing::AssertionFailure() << "wrote " << written;
    if (!runUntil([&] { return port->QInCount >= text.size(); }, now() + 100 * kMilli))
      return ::testing::AssertionFailure() << "received " << port->QInCount << " of " << text.size();
    auto in = buffer(text.size());
    DWORD got = 0;
    if (!call(port, &PORTFUNCTIONS::pPortRead, in.data(), static_cast<DWORD>(text.size()), &got))
      return ::testing::AssertionFailure() << "read failed, dwLastError " << port->dwLastError;
    const std::string back(reinterpret_cast<const char*>(in.data()), got);
    if (back != text) return ::testing::AssertionFailure() << "read back \"" << back << "\"";
    return ::testing::AssertionSuccess();
  }

  Board& b = addBoard(BoardModel::XR17C154, kIrq);
};

// --- 1. allocation failures, phase by phase -----------------------------------------------------

enum class Phase { Init, Announce, Open, Setup, Resize, Close };
const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::Init: return "Init";
    case Phase::Announce: return "Announce";
    case Phase::Open: return "Open";
    case Phase::Setup: return "Setup";
    case Phase::Resize: return "Resize";
    case Phase::Close: return "Close";
  }
  return "?";
}

// What failing one allocation does.
enum class Outcome {
  InitFails,     // Sys_Dynamic_Device_Init fails and leaves no list
  NotAnnounced,  // no record, the name unknown to VCOMM
  NoWindow,      // announced without registers: open refused with IE_HARDWARE
  Fatal,         // a node of a list made without LF_ALLOC_ERROR: the system halts
  SetupFails,    // PortSetup answers 0, dwLastError 0, no queue left half made
  ResizeFails,   // PortSetup answers 0; the queue whose resize failed keeps its buffer
};

// The allocations each phase makes, in the order it makes them. The count test
// below holds the driver to this table, so a new allocation needs a new row.
struct AllocRow {
  const char* name;
  Phase phase;
  Site site;
  unsigned nth;
  Outcome outcome;
};
void PrintTo(const AllocRow& r, std::ostream* os) { *os << r.name; }

const AllocRow kAllocRows[] = {
    {"InitPortList", Phase::Init, Site::ListCreate, 1, Outcome::InitFails},
    {"InitIrqList", Phase::Init, Site::ListCreate, 2, Outcome::InitFails},
    {"AnnounceConfigBuffer", Phase::Announce, Site::Heap, 1, Outcome::NoWindow},
    {"AnnounceNameCopy", Phase::Announce, Site::Heap, 2, Outcome::NotAnnounced},
    {"AnnouncePortRecord", Phase::Announce, Site::ListNode, 1, Outcome::NotAnnounced},
    {"AnnounceIrqLine", Phase::Announce, Site::ListNode, 2, Outcome::Fatal},
    {"SetupReceiveQueue", Phase::Setup, Site::Heap, 1, Outcome::SetupFails},
    {"SetupTransmitQueue", Phase::Setup, Site::Heap, 2, Outcome::SetupFails},
    {"ResizeReceiveQueue", Phase::Resize, Site::Heap, 1, Outcome::ResizeFails},
    {"ResizeTransmitQueue", Phase::Resize, Site::Heap, 2, Outcome::ResizeFails},
};

constexpr DWORD kResizeRx = 4096, kResizeTx = 2048;

class AllocationSweep : public FaultMatrix {
 protected:
  // The machine just before the phase.
  void prepare(Phase phase) {
    if (phase == Phase::Init) {
      unloadDriver();
      return;
    }
    node = addPortNode(b, 0);
    loopback(b, 0);
    if (phase == Phase::Announce) return;
    announce(node, "COM5");
    if (phase == Phase::Open) return;
    port = open("COM5");
    ASSERT_NE(port, nullptr);
    if (phase == Phase::Setup) return;
    ASSERT_TRUE(setup(port));
    if (phase == Phase::Resize) return;
    ASSERT_TRUE(configure(port));
  }

  // The phase itself; true when it succeeded.
  bool perform(Phase phase) {
    switch (phase) {
      case Phase::Init: return loadDriver() == static_cast<DWORD>(VXD_SUCCESS);
      case Phase::Announce: announce(node, "COM5"); return record("COM5") && record("COM5")->ChannelRegs;
      case Phase::Open: port = open("COM5", &openError); return port != nullptr;
      case Phase::Setup: return setup(port);
      case Phase::Resize: return setup(port, kResizeRx, kResizeTx);
      case Phase::Close: {
        const BOOL closed = close(port);
        port = nullptr;
        return closed;
      }
    }
    return false;
  }

  // After the retry: a port that carries data, then closed and the driver
  // unloaded with nothing of it left.
  void finish(Phase phase) {
    if (phase == Phase::Init) {
      node = addPortNode(b, 0);
      loopback(b, 0);
      announce(node, "COM5");
    }
    if (phase <= Phase::Announce) {
      port = open("COM5");
      ASSERT_NE(port, nullptr);
    }
    if (phase < Phase::Setup) {
      ASSERT_TRUE(setup(port));
    }
    if (phase < Phase::Close) {
      ASSERT_TRUE(configure(port));
      EXPECT_TRUE(echoes(port));
      EXPECT_TRUE(close(port));
    }
    unloadDriver();
    EXPECT_EQ(held(), Held{}) << "the driver unloaded with memory still allocated";
  }

  DEVNODE node = 0;
  PortData* port = nullptr;
  LONG openError = 0;
};

class AllocationCount : public AllocationSweep, public ::testing::WithParamInterface<Phase> {};

// Counts each kind of allocation a clean run of the phase makes: the table
// must list exactly those.
TEST_P(AllocationCount, EveryAllocationOfThePhaseHasARow) {
  const Phase phase = GetParam();
  prepare(phase);
  std::uint64_t before[3];
  for (Site s : kSites) before[static_cast<int>(s)] = faults().calls(s);
  ASSERT_TRUE(perform(phase));
  for (Site s : kSites) {
    const auto rows = std::count_if(std::begin(kAllocRows), std::end(kAllocRows),
                                    [&](const AllocRow& r) { return r.phase == phase && r.site == s; });
    EXPECT_EQ(faults().calls(s) - before[static_cast<int>(s)], static_cast<std::uint64_t>(rows)) << SiteName(s);
  }
  finish(phase);
}

INSTANTIATE_TEST_SUITE_P(Phases, AllocationCount,
                         ::testing::Values(Phase::Init, Phase::Announce, Phase::Open, Phase::Setup, Phase::Resize,
                                           Phase::Close),
                         [](const auto& info) { return std::string(PhaseName(info.param)); });

class AllocationFailure : public AllocationSweep, public ::testing::WithParamInterface<AllocRow> {};

TEST_P(AllocationFailure, GivesTheStatedOutcomeLeaksNothingAndARetrySucceeds) {
  const AllocRow& row = GetParam();
  prepare(row.phase);
  if (row.outcome == Outcome::Fatal) {
    // List_Allocate on a list created without LF_ALLOC_ERROR has no failure
    // result: the system halts, and so does the hosted platform.
    EXPECT_DEATH(
        {
          faults().failNth(row.site, row.nth);
          perform(row.phase);
        },
        "created without LF_ALLOC_ERROR");
    finish(Phase::Close);
    return;
  }

  const Held before = held();
  PortRecord* r = port ? RecordOf(port) : nullptr;
  const DWORD oldRx = r ? port->QInAddr : 0, oldTx = r ? port->QOutAddr : 0;
  faults().failNth(row.site, row.nth);
  const bool ok = perform(row.phase);
  EXPECT_EQ(faults().failed(row.site), 1u) << "the allocation was made";
  faults().clear(row.site);
  EXPECT_FALSE(ok);

  switch (row.outcome) {
    case Outcome::InitFails:
      EXPECT_EQ(SysVM, 0u);
      EXPECT_EQ(PortList, 0u);
      EXPECT_EQ(held(), before);
      break;
    case Outcome::NotAnnounced:
      EXPECT_EQ(record("COM5"), nullptr);
      EXPECT_FALSE(platform.vcomm().portAnnounced("COM5"));
      EXPECT_EQ(held(), before);
      break;
    case Outcome::NoWindow: {
      ASSERT_NE(record("COM5"), nullptr);
      EXPECT_EQ(record("COM5")->ChannelRegs, 0u);
      // The record, its name copy and the IrqLine of interrupt 0 stay: that
      // is the announced port.
      EXPECT_EQ(held(), before.plus(1, 2));
      LONG error = 0;
      EXPECT_EQ(open("COM5", &error), nullptr);
      EXPECT_EQ(error, IE_HARDWARE);
      EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
      break;
    }
    case Outcome::SetupFails:
      EXPECT_EQ(port->dwLastError, 0u);
      EXPECT_EQ(r->OpenFlags & (OwnRxBuffer | OwnTxBuffer), 0) << "no queue is left half made";
      EXPECT_EQ(port->QInAddr, 0u);
      EXPECT_EQ(port->QInSize, 0u);
      EXPECT_EQ(held(), before);
      break;
    case Outcome::ResizeFails:
      EXPECT_EQ(port->dwLastError, 0u);
      if (row.nth == 1) {
        EXPECT_EQ(port->QInAddr, oldRx) << "the receive queue keeps its buffer";
        EXPECT_EQ(port->QInSize, 1024u);
      } else {
        EXPECT_EQ(port->QInSize, kResizeRx) << "the receive resize had succeeded";
        EXPECT_EQ(port->QOutAddr, oldTx) << "the transmit queue keeps its buffer";
        EXPECT_EQ(port->QOutSize, 1024u);
      }
      EXPECT_EQ(held(), before);
      break;
    case Outcome::Fatal:
      break;
  }

  ASSERT_TRUE(perform(row.phase)) << "the retry without the fault";
  finish(row.phase);
}

INSTANTIATE_TEST_SUITE_P(Rows, AllocationFailure, ::testing::ValuesIn(kAllocRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The counters the sweep relies on count what the drivers hold, not the
// platform's own records.
TEST_F(FaultMatrix, HeldMemoryCountsHeapBlocksAndListNodes) {
  const Held start = held();
  void* a = _HeapAllocate(10, 0);
  void* c = _HeapReAllocate(a, 100, 0);
  EXPECT_EQ(held(), start.plus(1, 0));
  const HLIST list = List_Create(LF_ALLOC_ERROR, 8);
  void* n = List_Allocate(list);
  EXPECT_EQ(held().nodes, start.nodes + 1);
  EXPECT_EQ(held().lists, start.lists + 1);
  List_Deallocate(list, n);
  List_Destroy(list);
  _HeapFree(c, 0);
  EXPECT_EQ(held(), start);
}

// --- 2. every platform service the port driver can see failing ----------------------------------

// How far a port gets through init, announcement, open, setup, settings and a
// loopback transfer while the service fails.
enum class Lifecycle {
  InitFails,         // initialisation fails, nothing is registered
  OpenHardware,      // open refused with IE_HARDWARE
  OpenRefused,       // open refused with IE_OPEN
  WorksFifoOff,      // works, TriggerLevel taken as zeros
  WorksUnrecorded,   // works; the registry values are not written
  WorksNoContention, // works without contention
  Unreachable,       // announced and recorded, but VCOMM cannot open it by name
};

struct ServiceRow {
  const char* name;
  Service service;
  Lifecycle outcome;
};
void PrintTo(const ServiceRow& r, std::ostream* os) { *os << r.name; }

class ServiceFailure : public FaultMatrix, public ::testing::WithParamInterface<ServiceRow> {};

TEST_P(ServiceFailure, GivesTheStatedOutcomeLeaksNothingAndWorksOnceCleared) {
  const ServiceRow& row = GetParam();
  unloadDriver();
  const DEVNODE node = addPortNode(b, 0);
  loopback(b, 0);
  faults().set(row.service);

  const bool initialised = loadDriver() == static_cast<DWORD>(VXD_SUCCESS);
  PortData* port = nullptr;
  LONG error = 0;
  if (initialised) {
    announce(node, "COM5");
    port = open("COM5", &error);
  }
  if (port) {
    EXPECT_TRUE(setup(port));
    EXPECT_TRUE(configure(port));
    EXPECT_TRUE(echoes(port));
  }

  const std::string hw = platform.configmg().hardwareKey(node);
  switch (row.outcome) {
    case Lifecycle::InitFails:
      EXPECT_FALSE(initialised);
      EXPECT_EQ(held(), Held{});
      break;
    case Lifecycle::OpenHardware:
    case Lifecycle::OpenRefused:
      ASSERT_TRUE(initialised);
      EXPECT_EQ(port, nullptr);
      EXPECT_EQ(error, row.outcome == Lifecycle::OpenHardware ? IE_HARDWARE : IE_OPEN);
      EXPECT_FALSE(platform.vcomm().heldByDriver("COM5")) << "the contention is given back";
      EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
      break;
    case Lifecycle::WorksFifoOff:
      ASSERT_NE(port, nullptr);
      EXPECT_NE(RecordOf(port)->PortFlags & NoFifo, 0);
      break;
    case Lifecycle::WorksUnrecorded:
      ASSERT_NE(port, nullptr);
      EXPECT_FALSE(platform.registry().getString(hw, "HWRevision"));
      break;
    case Lifecycle::Unreachable:
      ASSERT_TRUE(initialised);
      EXPECT_EQ(port, nullptr);
      EXPECT_EQ(error, IE_HARDWARE);
      ASSERT_NE(record("COM5"), nullptr) << "the record stays although VCOMM refused the port";
      EXPECT_EQ(platform.registry().getString(hw, "HWRevision"), "QVX-PCI20");
      break;
    case Lifecycle::WorksNoContention:
      ASSERT_NE(port, nullptr);
      EXPECT_EQ(RecordOf(port)->ContentionHandle, 0u);
      EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
      break;
  }
  if (port) {
    EXPECT_TRUE(close(port));
  }
  unloadDriver();
  EXPECT_EQ(held(), Held{});

  // The same machine once the service works again.
  faults().set(row.service, false);
  ASSERT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  announce(node, "COM6");
  port = open("COM6", &error);
  ASSERT_NE(port, nullptr) << "error " << error;
  EXPECT_TRUE(setup(port));
  EXPECT_TRUE(configure(port));
  EXPECT_TRUE(echoes(port));
  EXPECT_TRUE(platform.vcomm().heldByDriver("COM6"));
  EXPECT_EQ(platform.registry().getString(hw, "HWRevision"), "QVX-PCI20");
  EXPECT_TRUE(close(port));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceFailure,
    ::testing::Values(ServiceRow{"VcommAbsent", Service::VcommAbsent, Lifecycle::InitFails},
                      ServiceRow{"GetParent", Service::GetParent, Lifecycle::OpenHardware},
                      ServiceRow{"GetAllocLogConf", Service::GetAllocLogConf, Lifecycle::OpenHardware},
                      ServiceRow{"MapPhysToLinear", Service::MapPhysToLinear, Lifecycle::OpenHardware},
                      ServiceRow{"ReadRegistryValue", Service::ReadRegistryValue, Lifecycle::WorksFifoOff},
                      ServiceRow{"WriteRegistryValue", Service::WriteRegistryValue, Lifecycle::WorksUnrecorded},
                      ServiceRow{"NoContentionHandler", Service::NoContentionHandler, Lifecycle::WorksNoContention},
                      ServiceRow{"NoContentionResource", Service::NoContentionResource, Lifecycle::OpenRefused},
                      ServiceRow{"ContentionRefused", Service::ContentionRefused, Lifecycle::OpenRefused},
                      ServiceRow{"VirtualizeIrq", Service::VirtualizeIrq, Lifecycle::OpenHardware},
                      ServiceRow{"AddPort", Service::AddPort, Lifecycle::Unreachable}),
    [](const auto& info) { return std::string(info.param.name); });


// The read timer's time-out cannot be set: data waiting below the read
// threshold is not announced until a later UpdateReadTimer finds the service
// working again.
TEST_F(FaultMatrix, ReadTimerThatCannotBeSetRunsFromTheNextUpdate) {
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  faults().set(Service::SetGlobalTimeOut);
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 100u, Notifier(), 7u));
  EXPECT_EQ(ReadTimerHandle, 0u);
  far.send("abc");
  runMs(500);
  EXPECT_EQ(port->QInCount, 3u);
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty()) << "no timer, no notification";

  faults().set(Service::SetGlobalTimeOut, false);
  runMs(500);
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty()) << "nothing restarts the timer by itself";
  ASSERT_TRUE(call(port, &PORTFUNCTIONS::pPortSetReadCallBack, 100u, Notifier(), 7u));
  EXPECT_NE(ReadTimerHandle, 0u);
  runMs(300);
  ASSERT_EQ(noticesOf(CN_RECEIVE).size(), 1u);
  EXPECT_EQ(noticesOf(CN_RECEIVE)[0].refData, 7u);
  EXPECT_TRUE(close(port));
  EXPECT_EQ(ReadTimerHandle, 0u);
}

// --- 3. cable faults and 4. contention during a transfer -----------------------------------------

constexpr DWORD kQueue = 4096;
constexpr DWORD kFlowLimit = 1024;  // XonLim and XoffLim
constexpr DWORD kWatched = EV_ERR | EV_BREAK | EV_CTS | EV_DSR | EV_RLSD;

// A reproducible stream without the flow characters, so that it can cross an
// XON/XOFF line as data.
std::vector<std::uint8_t> Stream(std::size_t n, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  for (auto& byte : out) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
    if (byte == 0x11 || byte == 0x13) byte ^= 0x40;
  }
  return out;
}

// Writer COM5 on board A, reader COM6 on board B, joined by a null-modem cable;
// each board has an interrupt of its own.
class Transfer : public FaultMatrix {
 protected:
  void connect(DWORD bitMask, BYTE parity = 0, DWORD baud = 115200) {
    addPort(b, 0, "COM5");
    addPort(readerBoard, 0, "COM6");
    cable = &nullModem(b, 0, readerBoard, 0);
    writer = configured("COM5", bitMask, parity, baud);
    reader = configured("COM6", bitMask, parity, baud);
    tap(b).clear();
    tap(readerBoard).clear();
  }

  PortData* configured(const std::string& name, DWORD bitMask, BYTE parity, DWORD baud) {
    PortData* p = open(name);
    EXPECT_NE(p, nullptr) << name;
    if (!p) return nullptr;
    EXPECT_TRUE(setup(p, kQueue, kQueue));
    EXPECT_TRUE(configure(p, [&](_DCB& dcb) {
      dcb.BaudRate = baud;
      dcb.Parity = parity;
      dcb.BitMask = bitMask | (parity ? DWORD{fParity} : DWORD{0});
      dcb.XonLim = kFlowLimit;
      dcb.XoffLim = kFlowLimit;
    }));
    DWORD* none = nullptr;
    call(p, &PORTFUNCTIONS::pPortSetEventMask, kWatched, none);
    return p;
  }

  DWORD txFree(PortData* p) {
    _COMSTAT stat{};
    call(p, &PORTFUNCTIONS::pPortGetQueueStatus, &stat);
    return kQueue - stat.cbOutque;
  }

  // Every 2 ms the writer tops up its queue; every 10 ms the reader, while
  // `reading` allows it, takes up to 512 bytes, clearing errors when a read
  // refuses. `during` runs at every 2 ms step with the step's number. Ends
  // when everything arrived, or once the writer has sent everything and 50 ms
  // passed without a byte arriving.
  void pump(const std::vector<std::uint8_t>& data, const std::function<void(unsigned)>& during = {},
            const std::function<bool()>& reading = [] { return true; }) {
    auto out = buffer(kQueue);
    auto in = buffer(512);
    Nanos lastArrival = now();
    for (unsigned tick = 0; received.size() < data.size() && now() < 60 * kSecond; ++tick) {
      if (during) during(tick);
      const std::size_t n = writesPaused ? 0 : std::min<std::size_t>(txFree(writer), data.size() - written);
      if (n) {
        std::memcpy(out.data(), data.data() + written, n);
        DWORD accepted = 0;
        call(writer, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(n), &accepted);
        written += accepted;
      }
      runMs(2);
      tap(b).clear();
      tap(readerBoard).clear();
      if (tick % 5 || !reading()) continue;
      DWORD got = 0;
      if (!call(reader, &PORTFUNCTIONS::pPortRead, in.data(), 512u, &got)) {
        DWORD errors = 0;
        call(reader, &PORTFUNCTIONS::pPortClearError, static_cast<_COMSTAT*>(nullptr), &errors);
        readerErrors |= errors;
        continue;
      }
      if (got) lastArrival = now();
      received.insert(received.end(), in.data(), in.data() + got);
      if (written == data.size() && writer->QOutCount == 0 && reader->QInCount == 0 &&
          now() - lastArrival > 50 * kMilli)
        break;
    }
    readerErrors |= reader->dwCommError;
  }

  DWORD events(PortData* p) {
    DWORD e = 0;
    call(p, &PORTFUNCTIONS::pPortGetEventMask, 0xFFFFFFFFu, &e);
    return e;
  }

  Board& readerBoard = addBoard(BoardModel::XR17C154, 11);
  sim::NullModemCable* cable = nullptr;
  PortData* writer = nullptr;
  PortData* reader = nullptr;
  std::size_t written = 0;
  std::vector<std::uint8_t> received;
  DWORD readerErrors = 0;
  bool writesPaused = false;
};

// Bit errors on the wire: with parity, errors in data or parity bits are
// reported as parity errors and no character goes missing; errors that also
// hit stop bits give framing errors.
struct BitErrorRow {
  const char* name;
  BYTE parity;
  bool stopBits;
  DWORD reported;  // must be among the errors
  DWORD absent;    // must not be
};
void PrintTo(const BitErrorRow& r, std::ostream* os) { *os << r.name; }
class BitErrors : public Transfer, public ::testing::WithParamInterface<BitErrorRow> {};

TEST_P(BitErrors, AreReportedAsTheirLineErrors) {
  const BitErrorRow& row = GetParam();
  connect(fBinary, row.parity);
  cable->setBitErrorRate(2e-4, row.stopBits);
  const auto data = Stream(8192);
  pump(data);
  EXPECT_GT(cable->bitErrorsInjected(), 0u);
  EXPECT_EQ(readerErrors & row.reported, row.reported) << std::hex << readerErrors;
  EXPECT_EQ(readerErrors & row.absent, 0u) << std::hex << readerErrors;
  EXPECT_NE(events(reader) & EV_ERR, 0u);
  if (!row.stopBits) {
    ASSERT_EQ(received.size(), data.size()) << "a bit error loses no character";
    EXPECT_NE(received, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BitErrors,
                         ::testing::Values(BitErrorRow{"ParityErrors", 2, false, CE_RXPARITY, CE_FRAME | CE_BREAK},
                                           BitErrorRow{"FramingErrors", 0, true, CE_FRAME, CE_RXPARITY}),
                         [](const auto& info) { return std::string(info.param.name); });

// A break in the middle of a stream: the characters of its time are lost, it
// is reported as a break with a framing error, and what follows arrives intact.
TEST_F(Transfer, BreakIsReportedAndTheStreamGoesOnAfterIt) {
  connect(fBinary | fRTSFlow | fOutXCTSFlow);
  const auto data = Stream(8192);
  pump(data, [&](unsigned tick) {
    if (tick == 100) cable->injectBreak(1, now() + kMilli, 5 * kMilli);
  });
  EXPECT_EQ(readerErrors & (CE_BREAK | CE_FRAME), CE_BREAK | CE_FRAME) << std::hex << readerErrors;
  EXPECT_NE(events(reader) & EV_BREAK, 0u);
  ASSERT_LT(received.size(), data.size());
  ASSERT_GT(received.size(), data.size() - 80) << "about a break's length of characters is lost, no more";
  // The tail after the break is the tail of the stream.
  const std::size_t tail = 4000;
  EXPECT_TRUE(std::equal(received.end() - tail, received.end(), data.end() - tail));
}

// Modem lines that flap during a transfer: each change is reported, and with
// CTS output flow the writer holds and resumes without losing a byte.
struct FlapRow {
  const char* name;
  int end;  // 0: the writer's connector, 1: the reader's
  Pin pin;
  bool seenByReader;  // the event is the reader's, else the writer's
  DWORD event;
};
void PrintTo(const FlapRow& r, std::ostream* os) { *os << r.name; }
class LineFlaps : public Transfer, public ::testing::WithParamInterface<FlapRow> {};

TEST_P(LineFlaps, AreReportedAndLoseNothing) {
  const FlapRow& row = GetParam();
  connect(fBinary | fRTSFlow | fOutXCTSFlow);
  const auto data = Stream(16384);
  pump(data, [&](unsigned tick) {
    if (tick == 20) cable->randomModemChanges(row.end, row.pin, 3 * kMilli);
    if (tick == 400) cable->stopRandomModemChanges();
  });
  cable->stopRandomModemChanges();
  EXPECT_NE(events(row.seenByReader ? reader : writer) & row.event, 0u);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
  EXPECT_EQ(readerErrors, 0u) << std::hex << readerErrors;
}

INSTANTIATE_TEST_SUITE_P(Rows, LineFlaps,
                         ::testing::Values(FlapRow{"WriterCts", 0, Pin::CTS, false, EV_CTS},
                                           FlapRow{"WriterDsr", 0, Pin::DSR, false, EV_DSR},
                                           FlapRow{"ReaderDcd", 1, Pin::DCD, true, EV_RLSD}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cable pulled out in the middle of a transfer and put back: the writer
// sees CTS go and holds its queue; what its transmitter had already taken is
// lost on the open wire; after the replug the rest of the stream follows.
TEST_F(Transfer, UnplugDuringATransferHoldsTheWriterAndTheRestFollowsTheReplug) {
  connect(fBinary | fRTSFlow | fOutXCTSFlow);
  const auto data = Stream(16384);
  DWORD heldWhileUnplugged = 0;
  pump(data, [&](unsigned tick) {
    if (tick == 100) cable->unplug();
    if (tick == 110) {
      _COMSTAT stat{};
      call(writer, &PORTFUNCTIONS::pPortGetQueueStatus, &stat);
      heldWhileUnplugged = stat.BitMask & fCtsHold;
    }
    if (tick == 125) cable->replug();
  });
  EXPECT_EQ(heldWhileUnplugged, fCtsHold);
  EXPECT_NE(events(writer) & EV_CTS, 0u);
  ASSERT_LT(received.size(), data.size());
  // One gap, no longer than what the transmit FIFO and the shift register held.
  std::size_t head = 0;
  while (head < received.size() && received[head] == data[head]) ++head;
  std::size_t tail = 0;
  while (tail < received.size() - head && received[received.size() - 1 - tail] == data[data.size() - 1 - tail]) ++tail;
  EXPECT_GE(head + tail + 1, received.size()) << "at most one character differs at the cut";
  EXPECT_LE(data.size() - (head + tail), FIFO_SIZE + 2u) << "lost at the cut";
}

// A reader that stops reading for a while: its ring fills to the flow limit,
// the writer is held off by the line or by XOFF, and nothing is lost.
struct StopRow {
  const char* name;
  DWORD bitMask;
};
void PrintTo(const StopRow& r, std::ostream* os) { *os << r.name; }
class ReaderStops : public Transfer, public ::testing::WithParamInterface<StopRow> {};

TEST_P(ReaderStops, HoldsTheWriterOffAndLosesNothing) {
  connect(GetParam().bitMask);
  const auto data = Stream(32768);
  bool flowEngaged = false;
  pump(
      data,
      [&](unsigned) {
        flowEngaged = flowEngaged || (RecordOf(reader)->HoldFlags & (RxLinesLowered | XoffSent));
      },
      [&] { return now() < 300 * kMilli || now() > 900 * kMilli; });
  EXPECT_TRUE(flowEngaged);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
  EXPECT_EQ(readerErrors, 0u) << std::hex << readerErrors;
  EXPECT_EQ(uart(readerBoard, 0).counters().overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReaderStops,
                         ::testing::Values(StopRow{"RtsCts", fBinary | fRTSFlow | fOutXCTSFlow},
                                           StopRow{"DtrDsr", fBinary | fDTRFlow | fOutXDSRFlow},
                                           StopRow{"XonXoff", fBinary | fInX | fOutX}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device at the far end that stops taking characters: it holds the port off
// with its handshake line or XOFF, and the port sends nothing it could lose.
struct PeerRow {
  const char* name;
  sim::ScriptedPeer::Flow flow;
  DWORD bitMask;
};
void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.name; }
class PeerStops : public FaultMatrix, public ::testing::WithParamInterface<PeerRow> {};

TEST_P(PeerStops, HoldsThePortOffAndLosesNothing) {
  addPort(b, 0, "COM5");
  sim::ScriptedPeer::Options options;
  options.flow = GetParam().flow;
  options.holdAt = 256;
  options.capacity = 256 + 2 * FIFO_SIZE;  // what may still be under way when it holds off
  auto& far = peer(b, 0, std::nullopt, options);
  PortData* port = open("COM5");
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(setup(port, kQueue, kQueue));
  ASSERT_TRUE(configure(port, [&](_DCB& dcb) { dcb.BitMask = GetParam().bitMask; }));
  const auto data = Stream(4000);
  auto out = buffer(data.size());
  std::memcpy(out.data(), data.data(), data.size());
  far.stopReading();
  DWORD written = 0;
  call(port, &PORTFUNCTIONS::pPortWrite, out.data(), static_cast<DWORD>(data.size()), &written);
  ASSERT_EQ(written, data.size());
  runMs(500);
  EXPECT_GT(port->QOutCount, 0u) << "the port was held off";
  EXPECT_EQ(far.lost(), 0u);
  far.resumeReading();
  ASSERT_TRUE(runUntil([&] { return far.bytes().size() == data.size(); }, now() + 2 * kSecond))
      << far.bytes().size();
  EXPECT_EQ(far.bytes(), data);
  EXPECT_EQ(far.lost(), 0u);
  EXPECT_TRUE(close(port));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerStops,
    ::testing::Values(PeerRow{"RtsCts", sim::ScriptedPeer::Flow::Hardware, fBinary | fRTSFlow | fOutXCTSFlow},
                      PeerRow{"XonXoff", sim::ScriptedPeer::Flow::XonXoff, fBinary | fInX | fOutX}),
    [](const auto& info) { return std::string(info.param.name); });

// Another owner takes a port through contention in the middle of a transfer.
// Either it keeps the channel's interrupts to itself while it holds the port
// (IER 0, put back as it found it when it lets go), or it leaves the channel
// alone, and the interrupts the driver then declines go unclaimed until the
// platform masks the line. It either gives the port back after a while, or the
// driver takes it back at once because the application writes meanwhile (the
// kick reclaims a port that another owner holds). Nothing is lost, nothing
// hangs, and the driver holds the port again afterwards.
struct StealRow {
  const char* name;
  bool stealReader;
  unsigned ticks;       // of 2 ms until the other owner gives the port back
  bool writesMeanwhile; // the application goes on writing while the port is taken
  bool ownerQuiesces;   // the other owner turns the channel's interrupts off
  bool keptUntilReclaimed = false;  // the owner never gives it back: writes resume after `ticks` and reclaim it
};
void PrintTo(const StealRow& r, std::ostream* os) { *os << r.name; }
class Contention : public Transfer, public ::testing::WithParamInterface<StealRow> {};

TEST_P(Contention, StealDuringATransferLosesNothingAndTheDriverHoldsThePortAgain) {
  const StealRow& row = GetParam();
  connect(fBinary | fRTSFlow | fOutXCTSFlow);
  Board& board = row.stealReader ? readerBoard : b;
  const std::string name = row.stealReader ? "COM6" : "COM5";
  PortData* stolen = row.stealReader ? reader : writer;
  const auto data = Stream(16384);
  std::uint8_t ier = 0;
  bool taken = false, sawLoss = false, reclaimed = false;
  auto letGo = [&] {
    if (row.ownerQuiesces) board.write8(RegAt(0, REG_IER), ier);
    taken = false;
  };
  pump(data, [&](unsigned tick) {
    if (tick == 100) {
      platform.vcomm().takeByOtherOwner(name);
      ier = board.read8(RegAt(0, REG_IER));
      if (row.ownerQuiesces) board.write8(RegAt(0, REG_IER), 0);
      taken = true;
      writesPaused = !row.writesMeanwhile;
    }
    if (!taken) return;
    sawLoss = sawLoss || (stolen->LossByte & 1);
    if (!platform.vcomm().heldByOtherOwner(name)) {
      reclaimed = true;  // the driver took it back
      letGo();
    } else if (tick == 100 + row.ticks && !row.keptUntilReclaimed) {
      letGo();
      platform.vcomm().giveBack(name);
    }
    writesPaused = taken && !row.writesMeanwhile && tick < 100 + row.ticks;
  });
  EXPECT_TRUE(sawLoss) << "the driver knew the port was taken";
  EXPECT_EQ(reclaimed, (row.writesMeanwhile || row.keptUntilReclaimed) && !row.stealReader)
      << "only a write to the taken port reclaims it";
  EXPECT_EQ(stolen->LossByte & 1, 0);
  EXPECT_TRUE(platform.vcomm().heldByDriver(name));
  ASSERT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
  EXPECT_EQ(readerErrors, 0u) << std::hex << readerErrors;
  EXPECT_TRUE(close(writer));
  EXPECT_TRUE(close(reader));
  EXPECT_FALSE(platform.vcomm().heldByDriver(name));
}

INSTANTIATE_TEST_SUITE_P(Rows, Contention,
                         ::testing::Values(StealRow{"WriterGivenBackAfter50ms", false, 25, false, true},
                                           StealRow{"WriterTakenBackByAWrite", false, 25, true, true},
                                           StealRow{"ReaderGivenBackAfter2ms", true, 1, true, true},
                                           StealRow{"IdleOwnerGivesTheWriterBack", false, 25, false, false},
                                           StealRow{"IdleOwnerLosesTheWriterToAWrite", false, 25, true, false},
                                           StealRow{"IdleOwnerGivesTheReaderBack", true, 1, true, false},
                                           StealRow{"IdleOwnerLosesTheWriterToALaterWrite", false, 25, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two ports of one board share the interrupt line, and another owner takes
// one of them while data waits on its channel. An owner that keeps the
// channel's interrupts to itself leaves the line to the other port, which
// goes on working. An owner that leaves the channel alone leaves its cause
// pending on the level line: the driver declines it, nobody claims it, and the
// platform masks the line, so the other port waits too until the port comes
// back; then both ports are serviced again.
class SharedLineSteal : public FaultMatrix, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedLineSteal, TheOtherPortWorksAgainOnceThePortIsBack) {
  const bool ownerQuiesces = GetParam();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  loopback(b, 0);
  auto& far = peer(b, 1);
  PortData* p5 = openReady("COM5");
  PortData* p6 = openReady("COM6");
  ASSERT_TRUE(p5 && p6);
  EXPECT_TRUE(echoes(p5));

  platform.vcomm().takeByOtherOwner("COM6");
  const std::uint8_t ier = b.read8(RegAt(1, REG_IER));
  if (ownerQuiesces) b.write8(RegAt(1, REG_IER), 0);
  far.send("pending");
  runMs(20);
  EXPECT_EQ(p6->QInCount, 0u) << "the taken port's channel is not touched";
  if (ownerQuiesces) {
    EXPECT_TRUE(echoes(p5, "the other port works meanwhile"));
    b.write8(RegAt(1, REG_IER), ier);
  } else {
    EXPECT_TRUE(platform.vpicd().masked(kIrq)) << "the unclaimed line was masked";
  }

  platform.vcomm().giveBack("COM6");
  runMs(5);
  EXPECT_FALSE(platform.vpicd().masked(kIrq));
  EXPECT_EQ(p6->QInCount, 7u) << "what waited is taken now";
  EXPECT_TRUE(echoes(p5, "both ports are serviced again"));
  EXPECT_TRUE(close(p5));
  EXPECT_TRUE(close(p6));
}

INSTANTIATE_TEST_SUITE_P(Owners, SharedLineSteal, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OwnerQuiescesIt" : "IdleOwner"); });

// --- 5. a board pulled out while its ports are open ----------------------------------------------

// The board's slot on the bus. It passes accesses on to the board; once the board
// is pulled, reads return what nothing on the bus returns (0xFF). A driver that
// keeps reading 0xFF is stopped after kStuckReads reads by answering as an idle
// chip would, so that the test reports the loop instead of hanging in it.
class BusSlot final : public sim::MmioDevice {
 public:
  static constexpr std::size_t kStuckReads = 100000;
  explicit BusSlot(Board& board) : board_(board) {}

  // Pulls the board right after the n-th read of RHR of the channel from now
  // on, that is in the middle of a receive pass.
  void pullAfterRhrRead(int channel, unsigned n) {
    pullChannel_ = channel;
    pullIn_ = n;
  }
  void pull() { board_.remove(); }
  std::size_t readsSincePulled() const { return readsSincePulled_; }

  std::uint8_t read8(std::uint32_t offset) override {
    if (board_.present()) {
      const std::uint8_t v = board_.read8(offset);
      if (pullIn_ && offset == RegAt(pullChannel_, REG_RHR) && --pullIn_ == 0) pull();
      return v;
    }
    if (++readsSincePulled_ <= kStuckReads) return 0xFF;
    switch (offset % CHANNEL_BLOCK) {
      case REG_ISR: return ISR_NO_INT;
      case REG_LSR: return LSR_TX_IDLE;
      default: return 0x00;
    }
  }
  void write8(std::uint32_t offset, std::uint8_t value) override { board_.write8(offset, value); }

 private:
  Board& board_;
  int pullChannel_ = 0;
  unsigned pullIn_ = 0;
  std::size_t readsSincePulled_ = 0;
};

class BoardRemoval : public FaultMatrix {
 protected:
  // Puts the slot between the bus and the board instead of the register tap.
  BusSlot& slotFor(Board& board) {
    platform.bus().unmap(tap(board));
    slots_.push_back(std::make_unique<BusSlot>(board));
    platform.bus().map(physOf(board), board.pci().barLength, *slots_.back());
    return *slots_.back();
  }

 private:
  std::vector<std::unique_ptr<BusSlot>> slots_;
};

// LSR of a missing board reads 0xFF, data ready among its bits: the receive pass
// must not take that for a character without end.
TEST_F(BoardRemoval, PulledInTheMiddleOfAReceivePassEndsTheServiceAndClosesCleanly) {
  BusSlot& slot = slotFor(b);
  const Held before = held();
  addPort(b, 0, "COM5");
  auto& far = peer(b, 0);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  std::vector<std::uint8_t> stream(2000, 'x');
  far.send(stream);
  ASSERT_TRUE(runUntil([&] { return port->QInCount > 100; }, now() + kSecond));
  slot.pullAfterRhrRead(0, 3);
  runMs(20);
  ASSERT_FALSE(b.present());
  EXPECT_LT(slot.readsSincePulled(), 64u) << "the interrupt service kept reading the missing board";
  const auto counters = platform.vpicd().counters(kIrq);
  runMs(20);
  EXPECT_EQ(platform.vpicd().counters(kIrq).delivered, counters.delivered) << "the missing board raises nothing";

  EXPECT_TRUE(close(port));
  EXPECT_EQ(held(), before) << "close took the port record apart";
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
}

// Two ports of the pulled board open, with data waiting to go out, and a port
// of another board on the same interrupt: that one keeps working, and both
// closes complete.
TEST_F(BoardRemoval, PortsOfAPulledBoardCloseAndTheLineKeepsServingTheOtherBoard) {
  BusSlot& slot = slotFor(b);
  Board& other = addBoard(BoardModel::XR17C152, kIrq);
  const Held before = held();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  addPort(other, 0, "COM7");
  peer(b, 0);
  peer(b, 1);
  loopback(other, 0);
  PortData* p5 = openReady("COM5");
  PortData* p6 = openReady("COM6");
  PortData* p7 = openReady("COM7");
  ASSERT_TRUE(p5 && p6 && p7);
  EXPECT_TRUE(echoes(p7));

  slot.pull();
  auto data = buffer(100);
  DWORD written = 0;
  call(p5, &PORTFUNCTIONS::pPortWrite, data.data(), 100u, &written);
  EXPECT_EQ(written, 100u);
  runMs(10);
  EXPECT_TRUE(echoes(p7, "the other board still answers"));
  EXPECT_TRUE(configure(p6, 9600)) << "new settings on a missing board complete";
  EXPECT_LT(slot.readsSincePulled(), BusSlot::kStuckReads);

  EXPECT_TRUE(close(p5));
  EXPECT_TRUE(close(p6));
  EXPECT_TRUE(echoes(p7, "and after the closes"));
  EXPECT_TRUE(close(p7));
  EXPECT_LT(slot.readsSincePulled(), BusSlot::kStuckReads);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(platform.vpicd().virtualizationCount(kIrq), 0u);
}

}  // namespace
}  // namespace qx::serial::test
