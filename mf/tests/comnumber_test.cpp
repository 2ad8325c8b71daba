// COM numbers: the lowest number no port node uses, the names written on the
// child, and the walk of the device-node tree that finds the numbers in use.
#include "mf/tests/fixture.h"

namespace qx::mf::test {
namespace {

class ComNumberTest : public MfTest {
 protected:
  // Legacy ports under their own bus node, as a PC has them.
  DEVNODE AddLegacy(std::initializer_list<const char*> names) {
    DEVNODE bus = cm().createNode(cm().root(), "ACPI\\BUS\\0");
    int i = 0;
    for (const char* n : names) AddPort(bus, "ACPI\\PNP0501\\" + std::to_string(i++), n);
    return bus;
  }
};

TEST_F(ComNumberTest, ANewFourPortBoardAfterTwoLegacyPortsGetsThreeToSix) {
  AddLegacy({"COM1", "COM2"});
  DEVNODE board = AddBoard({kBase, 2048});
  EXPECT_EQ(Boot(board), (std::vector<std::string>{"COM3", "COM4", "COM5", "COM6"}));
  std::vector<DEVNODE> children = cm().children(board);
  EXPECT_EQ(Get(children[0], "MF"), "Device0");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(Get(children[i], "MF"), "Device1");
  EXPECT_EQ(Get(children[0], "FriendlyName"), "PCI2x/PE2x Com Port(COM3)");
  EXPECT_EQ(Get(children[3], "FriendlyName"), "PCI2x/PE2x Com Port(COM6)");
  EXPECT_EQ(registry().get(cm().hardwareKey(children[0]), "PortName")->type, REG_SZ);
  EXPECT_EQ(MfComCounter, 7u);
}

TEST_F(ComNumberTest, AFreeNumberBelowTheHighestUsedIsTakenFirst) {
  AddLegacy({"COM1", "COM3", "COM4"});
  DEVNODE board = AddBoard({kBase, 1024});
  EXPECT_EQ(Boot(board), (std::vector<std::string>{"COM2", "COM5"}));
}

TEST_F(ComNumberTest, AChildWithAPortNameIsLeftAlone) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  DEVNODE child = cm().children(board)[0];
  Set(child, "PortName", "COM9");
  MfComCounter = 42;
  const std::size_t values = registry().valueNames(cm().hardwareKey(child)).size();
  EXPECT_EQ(SetUp(board, child), CR_DEFAULT);
  EXPECT_EQ(Get(child, "PortName"), "COM9");
  EXPECT_FALSE(Get(child, "MF"));
  EXPECT_FALSE(Get(child, "FriendlyName"));
  EXPECT_EQ(registry().valueNames(cm().hardwareKey(child)).size(), values);
  EXPECT_EQ(MfComCounter, 42u);
}

// A child whose number another port node uses is numbered again, as a new one
// would be; one whose number nobody else uses keeps it.
TEST_F(ComNumberTest, AChildWhoseNumberAnotherPortTookIsNumberedAgain) {
  AddLegacy({"COM1", "com3"});
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  const std::vector<DEVNODE> children = cm().children(board);
  Set(children[0], "PortName", "COM3");
  Set(children[1], "PortName", "COM9");
  MfComCounter = 5;
  EXPECT_EQ(SetUp(board, children[0]), CR_DEFAULT);
  EXPECT_EQ(SetUp(board, children[1]), CR_DEFAULT);
  EXPECT_EQ(Get(children[0], "PortName"), "COM2");
  EXPECT_EQ(Get(children[0], "MF"), "Device1");
  EXPECT_EQ(Get(children[0], "FriendlyName"), "PCI2x/PE2x Com Port(COM2)");
  EXPECT_EQ(Get(children[1], "PortName"), "COM9");
  EXPECT_FALSE(Get(children[1], "MF"));
  EXPECT_EQ(MfComCounter, 3u);
}

TEST_F(ComNumberTest, AChildWhosePortNameCannotBeReadGetsNothing) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  DEVNODE child = cm().children(board)[0];
  faults().set(Service::ReadRegistryValue);
  EXPECT_EQ(SetUp(board, child), CR_DEFAULT);
  faults().set(Service::ReadRegistryValue, false);
  EXPECT_FALSE(Get(child, "PortName"));
  EXPECT_FALSE(Get(child, "MF"));
  EXPECT_EQ(MfComCounter, 0u);
}

// The reads that fail on a value that is there: one of another type, and a
// name too long for the 64-byte buffer. Neither child is numbered or named.
TEST_F(ComNumberTest, APortNameOfAnotherTypeOrTooLongGetsNothing) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  const std::vector<DEVNODE> children = cm().children(board);
  registry().set(cm().hardwareKey(children[0]), "PortName", REG_BINARY, "COM9", 4);
  Set(children[1], "PortName", "COM" + std::string(70, '1'));
  for (DEVNODE child : children) {
    const std::size_t values = registry().valueNames(cm().hardwareKey(child)).size();
    EXPECT_EQ(SetUp(board, child), CR_DEFAULT);
    EXPECT_FALSE(Get(child, "MF"));
    EXPECT_FALSE(Get(child, "FriendlyName"));
    EXPECT_EQ(registry().valueNames(cm().hardwareKey(child)).size(), values);
  }
  EXPECT_EQ(registry().get(cm().hardwareKey(children[0]), "PortName")->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(Get(children[1], "PortName"), "COM" + std::string(70, '1'));
  EXPECT_EQ(MfComCounter, 0u);
}

TEST_F(ComNumberTest, NumbersGivenEarlierCountAtOnceAndSurviveAnotherEnumeration) {
  DEVNODE board = AddBoard({kBase, 2048});
  EXPECT_EQ(Boot(board), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4"}));
  EXPECT_EQ(Boot(board), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4"}));
  DEVNODE second = AddBoard({kBase1, 1024}, {}, "BUS_00&DEV_0B&FUNC_00");
  EXPECT_EQ(Boot(second), (std::vector<std::string>{"COM5", "COM6"}));
}

TEST_F(ComNumberTest, TheFriendlyNameOfSevenHasTwentyFiveCharacters) {
  AddLegacy({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"});
  DEVNODE board = AddBoard({kBase, 512});
  ASSERT_EQ(Boot(board), std::vector<std::string>{"COM7"});
  DEVNODE child = cm().children(board)[0];
  auto friendly = registry().get(cm().hardwareKey(child), "FriendlyName");
  ASSERT_TRUE(friendly);
  EXPECT_EQ(std::string(friendly->data.begin(), friendly->data.end()), "PCI2x/PE2x Com Port(COM7)");
  EXPECT_EQ(friendly->data.size(), 25u);
  EXPECT_EQ(registry().get(cm().hardwareKey(child), "PortName")->data.size(), 4u);
  EXPECT_EQ(registry().get(cm().hardwareKey(child), "MF")->data.size(), 7u);
}

struct Name {
  const char* portName;
  const char* cls;
  int recorded;  // the number marked in use, 0 = none
};

void PrintTo(const Name& n, std::ostream* os) { *os << n.portName << " (" << n.cls << ")"; }

class PortNames : public ComNumberTest, public testing::WithParamInterface<Name> {};

// With every number below the one in question taken, the next free number shows
// whether the name was recorded. The node stands on its own under a bus of its own,
// so its class decides. Names that parse outside 1..254 would touch bytes outside
// the 255-byte map; the heap checks the map's guard bytes when it is freed.
TEST_P(PortNames, AreRecordedByTheirNumber) {
  const Name& n = GetParam();
  const int probe = n.recorded ? n.recorded : 5;
  DEVNODE own = cm().createNode(cm().root(), "ACPI\\BUS\\X");
  AddPort(own, "ACPI\\PNP0501\\X", n.portName, n.cls);
  DEVNODE bus = cm().createNode(cm().root(), "ACPI\\BUS\\0");
  for (int i = 1; i < probe; ++i) AddPort(bus, "ACPI\\PNP0501\\" + std::to_string(i), ("COM" + std::to_string(i)).c_str());
  EXPECT_EQ(MfFindFreeComNumber(0), n.recorded ? probe + 1 : probe);
}

INSTANTIATE_TEST_SUITE_P(
    Mf, PortNames,
    testing::Values(Name{"com5", "Ports", 5}, Name{"CoM7", "pOrTs", 7}, Name{"COM12", "Ports", 12},
                    Name{"COM123", "Ports", 123}, Name{"COM254", "Ports", 254}, Name{"COM1234", "Ports", 0},
                    Name{"COM0", "Ports", 0}, Name{"LPT1", "Ports", 0}, Name{"COM", "Ports", 0},
                    Name{"COM255", "Ports", 0}, Name{"COM300", "Ports", 0}, Name{"COM999", "Ports", 0},
                    Name{"COMz9", "Ports", 0}, Name{"COM/", "Ports", 0}, Name{"COM-1", "Ports", 0},
                    Name{"COM5", "Modem", 0}, Name{"COM5", "Ports12", 5}, Name{"COM5", "PortsXYZ", 0},
                    Name{"COM5", "Port", 0}, Name{"COM5\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", "Ports", 0}));

// Characters after COM count as digits whatever they are: COM9z is 9 * 10 + 74.
TEST_F(ComNumberTest, AnyCharacterCountsAsADigit) {
  AddLegacy({"COM9z"});
  DEVNODE bus2 = cm().createNode(cm().root(), "ACPI\\BUS\\1");
  for (int i = 1; i < 164; ++i) AddPort(bus2, "X\\" + std::to_string(i), ("COM" + std::to_string(i)).c_str());
  EXPECT_EQ(MfFindFreeComNumber(0), 165);
}

TEST_F(ComNumberTest, SkipPassesOverTheLowestFreeNumber) {
  AddLegacy({"COM1"});
  EXPECT_EQ(MfFindFreeComNumber(0), 2);
  EXPECT_EQ(MfFindFreeComNumber(1), 3);
}

TEST_F(ComNumberTest, AllNumbersInUseGive255) {
  DEVNODE bus = cm().createNode(cm().root(), "ACPI\\BUS\\0");
  for (int i = 1; i <= 254; ++i) AddPort(bus, "X\\" + std::to_string(i), ("COM" + std::to_string(i)).c_str());
  EXPECT_EQ(MfFindFreeComNumber(0), 255);
  DEVNODE board = AddBoard({kBase, 512});
  ASSERT_EQ(Boot(board), std::vector<std::string>{"COM255"});
  EXPECT_EQ(Get(cm().children(board)[0], "FriendlyName"), "PCI2x/PE2x Com Port(COM255)");
}

TEST_F(ComNumberTest, WithoutARootTheChildIsGivenZero) {
  DEVNODE board = AddBoard({kBase, 512});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  faults().set(Service::LocateDevNode);
  const std::size_t blocks = platform_.arena().liveBlocks();
  EXPECT_EQ(MfFindFreeComNumber(0), 0);
  EXPECT_EQ(platform_.arena().liveBlocks(), blocks);
  EXPECT_EQ(SetUp(board, cm().children(board)[0]), CR_DEFAULT);
  EXPECT_EQ(Get(cm().children(board)[0], "PortName"), "COM0");
  EXPECT_EQ(MfComCounter, 1u);
}

// Without the heap's map the scan keeps its map on the stack and still finds the
// number: a child named COM0 for a failed allocation would keep that name.
TEST_F(ComNumberTest, WithoutTheHeapsMapTheScanStillFindsTheNumber) {
  AddLegacy({"COM1", "COM2"});
  faults().failNth(Site::Heap, 1);
  EXPECT_EQ(MfFindFreeComNumber(0), 3);
  EXPECT_EQ(faults().failed(Site::Heap), 1u);
  EXPECT_EQ(MfFindFreeComNumber(0), 3);
}

TEST_F(ComNumberTest, TheMapIsFreedAfterEachScan) {
  AddLegacy({"COM1"});
  const std::size_t blocks = platform_.arena().liveBlocks();
  EXPECT_EQ(MfFindFreeComNumber(0), 2);
  EXPECT_EQ(platform_.arena().liveBlocks(), blocks);
}

// From the first port node, its later siblings are examined whatever their class,
// and the walk goes on below the last sibling only: the subtrees below the port
// node and the siblings before the last are not visited.
TEST_F(ComNumberTest, TheWalkExaminesASiblingRunAndSkipsTheSubtreesInside) {
  DEVNODE bus = cm().createNode(cm().root(), "BUS\\A\\0");
  DEVNODE port = AddPort(bus, "BUS\\PORT\\0", "COM1");
  AddPort(port, "BUS\\BELOW_PORT\\0", "COM3");        // not visited
  DEVNODE middle = AddPort(bus, "BUS\\MODEM\\0", "COM2", "Modem");  // in the run: counted
  AddPort(middle, "BUS\\BELOW_MIDDLE\\0", "COM4");    // not visited
  DEVNODE last = AddPort(bus, "BUS\\OTHER\\0", nullptr, "System");
  AddPort(last, "BUS\\BELOW_LAST\\0", "COM5");        // visited: below the last sibling
  DEVNODE other = cm().createNode(cm().root(), "BUS\\B\\0");
  DEVNODE deep = cm().createNode(other, "BUS\\B\\1");
  AddPort(deep, "BUS\\DEEP\\0", "COM6");              // visited: ordinary pre-order
  EXPECT_EQ(MfFindFreeComNumber(0), 3);
  EXPECT_EQ(MfFindFreeComNumber(1), 4);
  EXPECT_EQ(Get(port, "PortName"), "COM1");
}

TEST_F(ComNumberTest, AWalkThatMeetsAFailingParentStops) {
  DEVNODE bus = cm().createNode(cm().root(), "BUS\\A\\0");
  cm().createNode(bus, "BUS\\A\\1");
  DEVNODE later = cm().createNode(cm().root(), "BUS\\B\\0");
  AddPort(later, "BUS\\PORT\\0", "COM1");
  faults().set(Service::GetParent);  // the walk cannot climb back from BUS\A\1
  EXPECT_EQ(MfFindFreeComNumber(0), 1);
}

struct Text {
  const char* text;
  DWORD ports;
  DWORD com;
};

void PrintTo(const Text& t, std::ostream* os) { *os << t.text; }

class Classifiers : public testing::TestWithParam<Text> {};

TEST_P(Classifiers, CompareTheLeadingLettersWithoutCase) {
  EXPECT_EQ(MfIsPortsClass(GetParam().text), GetParam().ports);
  EXPECT_EQ(MfIsComName(GetParam().text), GetParam().com);
}

INSTANTIATE_TEST_SUITE_P(Mf, Classifiers,
                         testing::Values(Text{"Ports", 1, 0}, Text{"PORTS", 1, 0}, Text{"portsXYZ", 1, 0},
                                         Text{"Port", 0, 0}, Text{"Modem", 0, 0}, Text{"", 0, 0},
                                         Text{"COM1", 0, 1}, Text{"com", 0, 1}, Text{"cOmX", 0, 1},
                                         Text{"CO", 0, 0}, Text{"LPT1", 0, 0}, Text{"xCOM", 0, 0}));

}  // namespace
}  // namespace qx::mf::test
