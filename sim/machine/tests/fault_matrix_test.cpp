// The whole PnP boot under allocation failures: the standard machine (COM1 and
// COM2 on the mainboard, a four-port and a two-port board on one interrupt) is
// booted once for every heap, list-node and list allocation the boot makes,
// with that one allocation failing. The boot must not crash (except where the
// system itself halts), every port it does bring up must have a number of its
// own, the drivers must give everything back at shutdown, and the next boot
// from the saved registry must bring up all six ports, keeping every number
// the faulty boot gave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <string>

#include "serial/driver.h"
#include "sim/machine/machine.h"

namespace qx::sim {
namespace {

using win9x::Site;

const std::filesystem::path kInfDir = QX_INF_DIR;

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    path_ = std::filesystem::temp_directory_path() / ("qx-faults-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path file(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Held {
  std::size_t heap = 0, nodes = 0, lists = 0;
  bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* os) {
  *os << "{heap " << h.heap << ", nodes " << h.nodes << ", lists " << h.lists << "}";
}
Held HeldBy(Machine& m) {
  auto& vmm = m.platform().vmm();
  return {vmm.liveHeapBlocks(), vmm.liveListNodes(), vmm.liveLists()};
}

// The channels of the boards that hold a COM number: device id -> port. With
// probe, each announced port is opened and closed to see that it works.
std::map<std::string, PortInfo> BoardPorts(Machine& m, bool probe) {
  std::map<std::string, PortInfo> out;
  for (const PortInfo& p : m.ports(probe))
    if (p.board != "mainboard") out[p.deviceId] = p;
  return out;
}

bool NamesUnique(const std::vector<PortInfo>& ports) {
  std::set<std::string> names;
  for (const PortInfo& p : ports)
    if (!names.insert(p.portName).second) return false;
  return true;
}

struct Counts {
  std::uint64_t calls[3] = {};
};

Counts CleanBoot() {
  Machine m(MachineDescription::standard(kInfDir));
  m.boot();
  Counts c;
  for (Site s : {Site::Heap, Site::ListNode, Site::ListCreate})
    c.calls[static_cast<int>(s)] = m.platform().faults().calls(s);
  return c;
}

// One port per channel, one IrqLine for interrupt 11, and the two lists of the
// port driver; the heap allocations are the enumerator's two buffers per board
// and one COM map per child, and the port driver's configuration buffer and
// name copy per port.
TEST(BootAllocations, AreTheOnesTheDriversMakeForTheStandardMachine) {
  const Counts c = CleanBoot();
  EXPECT_EQ(c.calls[static_cast<int>(Site::ListCreate)], 2u);
  EXPECT_EQ(c.calls[static_cast<int>(Site::ListNode)], 6u + 1u);
  EXPECT_EQ(c.calls[static_cast<int>(Site::Heap)], 2u * 2u + 6u + 6u * 2u);
}

struct SweepCase {
  Site site;
  std::uint64_t nth;
};
void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << (c.site == Site::Heap ? "Heap" : c.site == Site::ListNode ? "ListNode" : "ListCreate") << c.nth;
}

class BootAllocationFailure : public ::testing::TestWithParam<SweepCase> {};

TEST_P(BootAllocationFailure, BootsWhatItCanLeaksNothingAndTheNextBootBringsUpEveryPort) {
  const SweepCase& c = GetParam();

  // The port driver's IrqList is created without LF_ALLOC_ERROR, so its node
  // allocation has no failure result: the system halts. Its one node is the
  // second list node of the boot, right after the first port's record.
  if (c.site == Site::ListNode && c.nth == 2) {
    EXPECT_DEATH(
        {
          Machine m(MachineDescription::standard(kInfDir));
          m.platform().faults().failNth(c.site, c.nth);
          m.boot();
        },
        "created without LF_ALLOC_ERROR");
    return;
  }

  TempDir dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  MachineDescription d = MachineDescription::standard(kInfDir);
  d.registryFile = dir.file("registry.json");
  std::map<std::string, PortInfo> first;
  {
    Machine m(d);
    m.platform().faults().failNth(c.site, c.nth);
    m.boot();
    EXPECT_EQ(m.platform().faults().failed(c.site), 1u);
    first = BoardPorts(m, false);
    const auto all = m.ports(false);
    EXPECT_TRUE(NamesUnique(all)) << "a COM number given twice";
    for (const PortInfo& p : all) EXPECT_NE(p.portName, "COM0") << p.deviceId;
    m.shutdown();
    EXPECT_EQ(HeldBy(m), Held{}) << "the drivers left memory allocated";
  }

  Machine again(d);
  again.boot();
  const auto second = BoardPorts(again, true);
  ASSERT_EQ(second.size(), 6u);
  for (const auto& [id, p] : second) {
    EXPECT_TRUE(p.announced && p.openable) << p.portName << " " << id;
    if (first.contains(id)) {
      EXPECT_EQ(p.portName, first.at(id).portName) << id << " was renumbered";
    }
  }
  EXPECT_TRUE(NamesUnique(again.ports(false))) << "a COM number given twice";
  again.shutdown();
  EXPECT_EQ(HeldBy(again), Held{});
}

// A board added ahead of one that has its numbers already (a lower bus slot,
// so enumerated first): its channels are numbered with the older board's
// channels in the tree, and so get numbers of their own.
TEST(BootNumbers, ABoardAddedAheadOfANumberedOneGetsNumbersOfItsOwn) {
  TempDir dir("added-ahead");
  MachineDescription both = MachineDescription::standard(kInfDir);
  both.registryFile = dir.file("registry.json");
  MachineDescription onlySecond = both;
  onlySecond.boards.erase(onlySecond.boards.begin());
  {
    Machine m(onlySecond);
    m.boot();
    const auto ports = BoardPorts(m, false);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.at("PCI20\\*PNP0501\\01000000").portName, "COM3");
  }
  Machine m(both);
  m.boot();
  const auto ports = BoardPorts(m, true);
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(ports.at("PCI20\\*PNP0501\\01000000").portName, "COM3") << "kept";
  EXPECT_EQ(ports.at("PCI20\\*PNP0501\\01000001").portName, "COM4") << "kept";
  EXPECT_EQ(ports.at("PCI20\\*PNP0501\\000A0000").portName, "COM5");
  EXPECT_EQ(ports.at("PCI20\\*PNP0501\\000A0003").portName, "COM8");
  EXPECT_TRUE(NamesUnique(m.ports(false)));
  for (const auto& [id, p] : ports) EXPECT_TRUE(p.openable) << p.portName;
}

std::vector<SweepCase> AllCases() {
  // One row per allocation of the standard machine's boot; the count test
  // above holds the boot to these numbers.
  std::vector<SweepCase> out;
  for (std::uint64_t k = 1; k <= 22; ++k) out.push_back({Site::Heap, k});
  for (std::uint64_t k = 1; k <= 7; ++k) out.push_back({Site::ListNode, k});
  for (std::uint64_t k = 1; k <= 2; ++k) out.push_back({Site::ListCreate, k});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryAllocation, BootAllocationFailure, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           std::ostringstream os;
                           PrintTo(info.param, &os);
                           return os.str();
                         });

}  // namespace
}  // namespace qx::sim
