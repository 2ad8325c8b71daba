// The enumerator's fault matrix: every heap allocation of registration,
// enumeration and COM number assignment failed in turn, and every platform
// service the enumerator calls failing. Each row checks the outcome the driver
// promises for it, that no buffer is left behind, and what a retry without the
// fault gives.
#include <algorithm>
#include <string>
#include <vector>

#include "mf/tests/fixture.h"

namespace qx::mf::test {
namespace {

const std::vector<std::string> kNames{"COM3", "COM4", "COM5", "COM6"};

class MfFaultMatrix : public MfTest {
 protected:
  MfFaultMatrix() {
    // COM1 and COM2 on the mainboard already hold their numbers.
    DEVNODE mainboard = cm().createNode(cm().root(), "BIOS\\*PNP0C01\\0");
    AddPort(mainboard, "BIOS\\*PNP0501\\00", "COM1");
    AddPort(mainboard, "BIOS\\*PNP0501\\01", "COM2");
    board = AddBoard({kBase, 2048});
  }

  std::size_t heapHeld() { return platform_.vmm().liveHeapBlocks(); }

  std::vector<std::string> PortNames() {
    std::vector<std::string> names;
    for (DEVNODE c : cm().children(board)) names.push_back(Get(c, "PortName").value_or("<none>"));
    return names;
  }

  DEVNODE board = 0;
};

// --- allocation failures, phase by phase ---------------------------------------------------------

enum class Phase { Register, Enumerate, ReEnumerate, SetUp };
const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::Register: return "Register";
    case Phase::Enumerate: return "Enumerate";
    case Phase::ReEnumerate: return "ReEnumerate";
    case Phase::SetUp: return "SetUp";
  }
  return "?";
}

enum class Outcome {
  NoChildren,       // the enumeration finds nothing: no child is created
  ChildrenRemoved,  // the enumeration finds nothing, so every existing child is removed
  Numbered,         // the child still gets the lowest free number
};

struct AllocRow {
  const char* name;
  Phase phase;
  unsigned nth;  // of the phase's heap allocations
  Outcome outcome;
};
void PrintTo(const AllocRow& r, std::ostream* os) { *os << r.name; }

// Every heap allocation each phase makes, in order; the count test holds the
// driver to it. The enumerator makes no list allocation at all.
const AllocRow kAllocRows[] = {
    {"EnumerateKeyName", Phase::Enumerate, 1, Outcome::NoChildren},
    {"EnumerateDeviceId", Phase::Enumerate, 2, Outcome::NoChildren},
    {"ReEnumerateKeyName", Phase::ReEnumerate, 1, Outcome::ChildrenRemoved},
    {"ReEnumerateDeviceId", Phase::ReEnumerate, 2, Outcome::ChildrenRemoved},
    {"SetUpComMap", Phase::SetUp, 1, Outcome::Numbered},
};

class MfAllocationSweep : public MfFaultMatrix {
 protected:
  void prepare(Phase phase) {
    if (phase == Phase::Register) return;
    ASSERT_EQ(LoadOn(board), CR_SUCCESS);
    if (phase == Phase::Enumerate) return;
    if (phase == Phase::ReEnumerate) {
      ASSERT_EQ(Boot(board), kNames);
      return;
    }
    ASSERT_EQ(Enumerate(board), CR_SUCCESS);
    ASSERT_EQ(cm().children(board).size(), 4u);
  }

  void perform(Phase phase) {
    switch (phase) {
      case Phase::Register: EXPECT_EQ(LoadOn(board), CR_SUCCESS); break;
      case Phase::Enumerate:
      case Phase::ReEnumerate: EXPECT_EQ(Enumerate(board), CR_SUCCESS); break;
      case Phase::SetUp: EXPECT_EQ(SetUp(board, cm().children(board)[0]), CR_DEFAULT); break;
    }
  }
};

class MfAllocationCount : public MfAllocationSweep, public ::testing::WithParamInterface<Phase> {};

TEST_P(MfAllocationCount, EveryAllocationOfThePhaseHasARow) {
  const Phase phase = GetParam();
  prepare(phase);
  const auto heap = faults().calls(Site::Heap), nodes = faults().calls(Site::ListNode),
             lists = faults().calls(Site::ListCreate);
  perform(phase);
  const auto rows = std::count_if(std::begin(kAllocRows), std::end(kAllocRows),
                                  [&](const AllocRow& r) { return r.phase == phase; });
  EXPECT_EQ(faults().calls(Site::Heap) - heap, static_cast<std::uint64_t>(rows));
  EXPECT_EQ(faults().calls(Site::ListNode), nodes);
  EXPECT_EQ(faults().calls(Site::ListCreate), lists);
  EXPECT_EQ(heapHeld(), 0u) << "the enumerator keeps no buffer beyond a call";
}

INSTANTIATE_TEST_SUITE_P(Phases, MfAllocationCount,
                         ::testing::Values(Phase::Register, Phase::Enumerate, Phase::ReEnumerate, Phase::SetUp),
                         [](const auto& info) { return std::string(PhaseName(info.param)); });

class MfAllocationFailure : public MfAllocationSweep, public ::testing::WithParamInterface<AllocRow> {};

TEST_P(MfAllocationFailure, GivesTheStatedOutcomeLeaksNothingAndARetrySucceeds) {
  const AllocRow& row = GetParam();
  prepare(row.phase);
  faults().failNth(Site::Heap, row.nth);
  perform(row.phase);
  EXPECT_EQ(faults().failed(Site::Heap), 1u);
  faults().clear(Site::Heap);
  EXPECT_EQ(heapHeld(), 0u) << "a buffer was left behind";

  switch (row.outcome) {
    case Outcome::NoChildren:
    case Outcome::ChildrenRemoved:
      EXPECT_TRUE(cm().children(board).empty());
      break;
    case Outcome::Numbered:
      // A scan that cannot have its map still finds the lowest free number:
      // a port named from a failed allocation would keep that name for good.
      EXPECT_EQ(Get(cm().children(board)[0], "PortName"), "COM3");
      EXPECT_EQ(Get(cm().children(board)[0], "FriendlyName"), "PCI2x/PE2x Com Port(COM3)");
      break;
  }

  // The retry: the next enumeration and set-up give every channel its port,
  // and a child numbered before keeps its number.
  EXPECT_EQ(Boot(board), kNames);
  EXPECT_EQ(heapHeld(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MfAllocationFailure, ::testing::ValuesIn(kAllocRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- every platform service the enumerator calls failing -----------------------------------------

enum class Lifecycle {
  NotRegistered,       // PnP_New_DevNode answers the failure; nothing is enumerated
  EnumeratorOnly,      // the failure is answered, the enumerator registration stays
  NoChildren,          // enumeration finds nothing
  FirstChildBare,      // the first child is created, without a complete configuration or values
  ChildrenUnrecorded,  // children are created and set up, but no value reaches the registry
  SetUpSkipped,        // the children's PortName cannot be read: they are left unnumbered
  NumberZero,          // no root for the scan: each child is given COM0
  WalkCutShort,        // the scan's walk ends at the first parent it cannot get: numbers beyond are not seen
  Works,               // the failure is ignored
};

struct ServiceRow {
  const char* name;
  Service service;
  Lifecycle outcome;
};
void PrintTo(const ServiceRow& r, std::ostream* os) { *os << r.name; }
class MfServiceFailure : public MfFaultMatrix, public ::testing::WithParamInterface<ServiceRow> {};

TEST_P(MfServiceFailure, GivesTheStatedOutcomeAndTheNextBootNumbersEveryChannel) {
  const ServiceRow& row = GetParam();
  faults().set(row.service);
  const CONFIGRET loaded = LoadOn(board);
  std::vector<std::string> names;
  if (loaded == CR_SUCCESS) names = Boot(board);
  faults().set(row.service, false);
  EXPECT_EQ(heapHeld(), 0u);

  const auto children = cm().children(board);
  switch (row.outcome) {
    case Lifecycle::NotRegistered:
      EXPECT_EQ(loaded, CR_FAILURE);
      EXPECT_FALSE(cm().hasEnumerator(board));
      break;
    case Lifecycle::EnumeratorOnly:
      EXPECT_EQ(loaded, CR_FAILURE);
      EXPECT_TRUE(cm().hasEnumerator(board));
      break;
    case Lifecycle::NoChildren:
      EXPECT_TRUE(children.empty());
      break;
    case Lifecycle::FirstChildBare:
      ASSERT_EQ(children.size(), 1u);
      EXPECT_FALSE(Get(children[0], "Class"));
      EXPECT_FALSE(Get(children[0], "DeviceDesc"));
      break;
    case Lifecycle::ChildrenUnrecorded:
      ASSERT_EQ(children.size(), 4u);
      for (DEVNODE c : children) {
        EXPECT_FALSE(Get(c, "Class"));
        EXPECT_FALSE(Get(c, "PortName"));
      }
      EXPECT_EQ(MfComCounter, 4u) << "the counter is updated anyway";
      break;
    case Lifecycle::SetUpSkipped:
      EXPECT_EQ(names, std::vector<std::string>(4, "<none>"));
      break;
    case Lifecycle::NumberZero:
      EXPECT_EQ(names, std::vector<std::string>(4, "COM0"));
      break;
    case Lifecycle::WalkCutShort:
      // The walk sees COM1 and COM2 under the mainboard and ends there, so
      // the board's children, each set up after the other, never see each
      // other's numbers.
      EXPECT_EQ(names, std::vector<std::string>(4, "COM3"));
      break;
    case Lifecycle::Works:
      EXPECT_EQ(names, kNames);
      break;
  }

  // The next boot with the service working. Registration is the loader's
  // once per board; a child keeps whatever PortName it was given.
  if (loaded != CR_SUCCESS && !cm().hasEnumerator(board)) {
    ASSERT_EQ(LoadOn(board), CR_SUCCESS);
  }
  if (row.outcome == Lifecycle::FirstChildBare || row.outcome == Lifecycle::ChildrenUnrecorded) {
    // A child created while its values could not be written keeps what it has
    // at the next enumeration; the installation data gives it its class, as
    // setup does for every device it installs.
    ASSERT_EQ(Enumerate(board), CR_SUCCESS);
    for (DEVNODE c : cm().children(board))
      if (!Get(c, "Class")) Set(c, "Class", "Ports");
  }
  const auto again = Boot(board);
  if (row.outcome == Lifecycle::NumberZero)
    EXPECT_EQ(again, names) << "a child with a PortName is not numbered again";
  else if (row.outcome == Lifecycle::WalkCutShort)
    EXPECT_EQ(again, (std::vector<std::string>{"COM4", "COM5", "COM6", "COM3"}))
        << "a child whose number another port uses is numbered again, until the last one is alone with it";
  else
    EXPECT_EQ(again, kNames);
  EXPECT_EQ(heapHeld(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MfServiceFailure,
    ::testing::Values(ServiceRow{"RegisterEnumerator", Service::RegisterEnumerator, Lifecycle::NotRegistered},
                      ServiceRow{"RegisterDeviceDriver", Service::RegisterDeviceDriver, Lifecycle::EnumeratorOnly},
                      ServiceRow{"RegisterArbitrator", Service::RegisterArbitrator, Lifecycle::Works},
                      ServiceRow{"GetDevNodeKeySize", Service::GetDevNodeKeySize, Lifecycle::NoChildren},
                      ServiceRow{"GetDevNodeKey", Service::GetDevNodeKey, Lifecycle::NoChildren},
                      ServiceRow{"GetAllocLogConf", Service::GetAllocLogConf, Lifecycle::NoChildren},
                      ServiceRow{"CreateDevNode", Service::CreateDevNode, Lifecycle::NoChildren},
                      ServiceRow{"AddEmptyLogConf", Service::AddEmptyLogConf, Lifecycle::FirstChildBare},
                      ServiceRow{"AddResDes", Service::AddResDes, Lifecycle::FirstChildBare},
                      ServiceRow{"WriteRegistryValue", Service::WriteRegistryValue, Lifecycle::ChildrenUnrecorded},
                      ServiceRow{"ReadRegistryValue", Service::ReadRegistryValue, Lifecycle::SetUpSkipped},
                      ServiceRow{"LocateDevNode", Service::LocateDevNode, Lifecycle::NumberZero},
                      ServiceRow{"GetParent", Service::GetParent, Lifecycle::WalkCutShort}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::mf::test
