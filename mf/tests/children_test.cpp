// Child device nodes: one per 512-byte channel block, their ids, resources,
// registry values, the mark protocol and every way the creation stops.
#include <cstring>

#include "mf/tests/fixture.h"

namespace qx::mf::test {
namespace {

using ChildrenTest = MfTest;

MEM_RESOURCE MemOf(const ConfigMg::ResDes& r) {
  EXPECT_EQ(r.type, ResType_Mem);
  EXPECT_EQ(r.data.size(), 36u);
  MEM_RESOURCE m;
  std::memcpy(&m, r.data.data(), sizeof m);
  return m;
}

IRQ_DES IrqOf(const ConfigMg::ResDes& r) {
  EXPECT_EQ(r.type, ResType_IRQ);
  EXPECT_EQ(r.data.size(), 8u);
  IRQ_DES d;
  std::memcpy(&d, r.data.data(), sizeof d);
  return d;
}

struct Windows {
  Window w0, w1;
  std::vector<std::string> suffixes;  // child numbers, in creation order
  std::vector<DWORD> bases, lengths;
};

void PrintTo(const Windows& w, std::ostream* os) { *os << w.w0.length << "+" << w.w1.length << " bytes"; }

class ChildWindows : public MfTest, public testing::WithParamInterface<Windows> {};

TEST_P(ChildWindows, GiveOneChildPerChannelBlockReachingFromTheWindowBase) {
  const Windows& c = GetParam();
  DEVNODE board = AddBoard(c.w0, c.w1);
  EXPECT_EQ(MfCreateChildren(board), c.suffixes.empty() ? 0u : 1u);
  std::vector<DEVNODE> children = cm().children(board);
  ASSERT_EQ(children.size(), c.suffixes.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(cm().deviceId(children[i]), "PCI20\\*PNP0501\\000A00" + c.suffixes[i]);
    ASSERT_EQ(cm().logConfs(children[i]).size(), 1u);
    const auto& lc = cm().logConfs(children[i])[0];
    EXPECT_EQ(lc.priority, LCPRI_NORMAL);
    EXPECT_EQ(lc.flags, BASIC_LOG_CONF);
    ASSERT_EQ(lc.resources.size(), 2u);
    MEM_RESOURCE m = MemOf(lc.resources[0]);
    EXPECT_EQ(m.MEM_Data[0].MR_Min, c.bases[i]);
    EXPECT_EQ(m.MEM_Data[0].MR_nBytes, c.lengths[i]);
    // The allocation the configuration manager makes from it: one window.
    ASSERT_TRUE(cm().allocateFromBasic(children[i]));
    CMCONFIG alloc = *cm().allocConfig(children[i]);
    EXPECT_EQ(alloc.wNumMemWindows, 1);
    EXPECT_EQ(alloc.dMemBase[0], c.bases[i]);
    EXPECT_EQ(alloc.dMemLength[0], c.lengths[i]);
    EXPECT_EQ(alloc.bIRQRegisters[0], kIrq);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mf, ChildWindows,
    testing::Values(Windows{{kBase, 1024}, {}, {"00", "01"}, {kBase, kBase}, {0x200, 0x400}},
                    Windows{{kBase, 2048},
                            {},
                            {"00", "01", "02", "03"},
                            {kBase, kBase, kBase, kBase},
                            {0x200, 0x400, 0x600, 0x800}},
                    Windows{{kBase, 0}, {}, {}, {}, {}}, Windows{{kBase, 511}, {}, {}, {}, {}},
                    Windows{{kBase, 1000}, {}, {"00"}, {kBase}, {0x200}},
                    Windows{{kBase, 4096}, {}, {"00", "01", "02", "03", "04", "05", "06", "07"},
                            {kBase, kBase, kBase, kBase, kBase, kBase, kBase, kBase},
                            {0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xE00, 0x1000}},
                    Windows{{kBase, 1024}, {kBase1, 1024}, {"00", "01", "20", "21"},
                            {kBase, kBase, kBase1, kBase1}, {0x200, 0x400, 0x200, 0x400}},
                    Windows{{0, 0}, {kBase1, 1536}, {"20", "21", "22"}, {kBase1, kBase1, kBase1},
                            {0x200, 0x400, 0x600}}));

struct Descriptor {
  DWORD channel;
  DWORD align;
  DWORD end;
};

void PrintTo(const Descriptor& d, std::ostream* os) { *os << "channel " << d.channel; }

class ChildDescriptors : public MfTest, public testing::WithParamInterface<Descriptor> {};

// The range of channel i is pinned by its minimum and maximum; the alignment is
// the negated length, also where that is no power of two.
TEST_P(ChildDescriptors, CarryEveryFieldOfTheMemoryAndInterruptDescriptor) {
  const Descriptor& d = GetParam();
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(MfCreateChildren(board), 1u);
  const auto& res = cm().logConfs(cm().children(board)[d.channel])[0].resources;
  MEM_RESOURCE m = MemOf(res[0]);
  DWORD length = 512 * (d.channel + 1);
  EXPECT_EQ(m.MEM_Header.MD_Count, 1);
  EXPECT_EQ(m.MEM_Header.MD_Type, 20);
  EXPECT_EQ(m.MEM_Header.MD_Alloc_Base, kBase);
  EXPECT_EQ(m.MEM_Header.MD_Alloc_End, d.end);
  EXPECT_EQ(m.MEM_Header.MD_Flags, 0);
  EXPECT_EQ(m.MEM_Header.MD_Reserved, 0);
  EXPECT_EQ(m.MEM_Data[0].MR_Align, d.align);
  EXPECT_EQ(m.MEM_Data[0].MR_nBytes, length);
  EXPECT_EQ(m.MEM_Data[0].MR_Min, kBase);
  EXPECT_EQ(m.MEM_Data[0].MR_Max, d.end);
  EXPECT_EQ(m.MEM_Data[0].MR_Flags, 0);
  EXPECT_EQ(m.MEM_Data[0].MR_Reserved, 0);
  IRQ_DES irq = IrqOf(res[1]);
  EXPECT_EQ(irq.IRQD_Flags, fIRQD_Share | fIRQD_Level);
  EXPECT_EQ(irq.IRQD_Alloc_Num, kIrq);
  EXPECT_EQ(irq.IRQD_Req_Mask, 1u << kIrq);
  EXPECT_EQ(irq.IRQD_Reserved, 0);
}

INSTANTIATE_TEST_SUITE_P(Mf, ChildDescriptors,
                         testing::Values(Descriptor{0, 0xFFFFFE00, kBase + 0x1FF},
                                         Descriptor{1, 0xFFFFFC00, kBase + 0x3FF},
                                         Descriptor{2, 0xFFFFFA00, kBase + 0x5FF},
                                         Descriptor{3, 0xFFFFF800, kBase + 0x7FF}));

TEST_F(ChildrenTest, NewChildrenArePortsWithTheirDescription) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(MfCreateChildren(board), 1u);
  for (DEVNODE c : cm().children(board)) {
    EXPECT_EQ(Get(c, "DeviceDesc"), "QVX-PCI2x/PE2x Serial Com Port");
    EXPECT_EQ(Get(c, "Class"), "Ports");
    EXPECT_EQ(registry().get(cm().hardwareKey(c), "Class")->type, REG_SZ);
    EXPECT_FALSE(Get(c, "PortName"));  // numbered at set-up, not here
  }
}

TEST_F(ChildrenTest, TheBuffersAreFreedBeforeReturning) {
  DEVNODE board = AddBoard({kBase, 2048});
  const std::size_t before = platform_.arena().liveBlocks();
  ASSERT_EQ(MfCreateChildren(board), 1u);
  EXPECT_EQ(platform_.arena().liveBlocks(), before);
  ASSERT_EQ(MfCreateChildren(board), 1u);  // all present already
  EXPECT_EQ(platform_.arena().liveBlocks(), before);
}

TEST_F(ChildrenTest, ASecondEnumerationCreatesAndWritesNothingAndKeepsEveryChild) {
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(LoadOn(board), CR_SUCCESS);
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  std::vector<DEVNODE> children = cm().children(board);
  for (DEVNODE c : children) Set(c, "DeviceDesc", "renamed by the user");
  const std::size_t keys = registry().keys().size();

  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(cm().children(board), children);
  EXPECT_EQ(registry().keys().size(), keys);
  for (DEVNODE c : children) {
    EXPECT_TRUE(cm().marked(c));
    EXPECT_EQ(cm().logConfs(c).size(), 1u);
    EXPECT_EQ(Get(c, "DeviceDesc"), "renamed by the user");
  }
}

TEST_F(ChildrenTest, AShorterWindowRemovesTheChildrenItNoLongerYields) {
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  cm().setAllocConfig(board, BoardConfig({kBase, 1024}));
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(ChildIds(board), (std::vector<std::string>{"PCI20\\*PNP0501\\000A0000", "PCI20\\*PNP0501\\000A0001"}));
}

// Window 0 grows by two channels while window 1's children exist: the first new
// child cannot get its configuration, so the creation stops there. That child keeps
// what it got and no values; the channels after it, window 1's existing children
// included, are not found and are removed.
TEST_F(ChildrenTest, AnEarlyStopRemovesTheRemainingChildrenExistingOnesIncluded) {
  DEVNODE board = AddBoard({kBase, 1024}, {kBase1, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  ASSERT_EQ(ChildIds(board).size(), 4u);

  cm().setAllocConfig(board, BoardConfig({kBase, 2048}, {kBase1, 1024}));
  faults().set(Service::AddResDes);
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(ChildIds(board), (std::vector<std::string>{"PCI20\\*PNP0501\\000A0000", "PCI20\\*PNP0501\\000A0001",
                                                       "PCI20\\*PNP0501\\000A0002"}));
  DEVNODE stopped = cm().children(board)[2];
  ASSERT_EQ(cm().logConfs(stopped).size(), 1u);
  EXPECT_TRUE(cm().logConfs(stopped)[0].resources.empty());
  EXPECT_FALSE(Get(stopped, "DeviceDesc"));
  EXPECT_FALSE(Get(stopped, "Class"));
}

// The interrupt is the child's second resource: when only that call fails, the
// child keeps its memory range, gets no values, and the creation stops there.
TEST_F(ChildrenTest, AFailedInterruptResourceStopsAtThatChild) {
  DEVNODE board = AddBoard({kBase, 1024});
  faults().failNth(Site::ResDes, 2);  // the first child's interrupt
  EXPECT_EQ(MfCreateChildren(board), 0u);
  ASSERT_EQ(cm().children(board).size(), 1u);
  DEVNODE child = cm().children(board)[0];
  ASSERT_EQ(cm().logConfs(child).size(), 1u);
  const auto& resources = cm().logConfs(child)[0].resources;
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].type, ResType_Mem);
  EXPECT_FALSE(Get(child, "DeviceDesc"));
  EXPECT_FALSE(Get(child, "Class"));
  EXPECT_EQ(faults().calls(Site::ResDes), 2u);  // the second channel was not tried
}

struct LateStop {
  const char* what;
  Service service;
  std::size_t children;  // the two found, plus the new one when it was created before the stop
};

void PrintTo(const LateStop& s, std::ostream* os) { *os << s.what; }

class LateStops : public MfTest, public testing::WithParamInterface<LateStop> {};

// Children found before the creation stops still count: the result is 1, and the
// channels after the stop are not tried.
TEST_P(LateStops, StillReportTheChildrenFoundBefore) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  cm().setAllocConfig(board, BoardConfig({kBase, 2048}));
  faults().set(GetParam().service);
  EXPECT_EQ(MfCreateChildren(board), 1u);
  faults().set(GetParam().service, false);
  std::vector<std::string> ids = ChildIds(board);
  ASSERT_EQ(ids.size(), GetParam().children);
  EXPECT_EQ(ids[1], "PCI20\\*PNP0501\\000A0001");
  for (const std::string& id : ids) EXPECT_NE(id, "PCI20\\*PNP0501\\000A0003");
}

INSTANTIATE_TEST_SUITE_P(Mf, LateStops,
                         testing::Values(LateStop{"create", Service::CreateDevNode, 2},
                                         LateStop{"log conf", Service::AddEmptyLogConf, 3},
                                         LateStop{"resource", Service::AddResDes, 3}));

enum class Step { KeySize, KeyBuffer, Key, IdBuffer, AllocConf, Create, LogConf };

struct Failure {
  const char* what;
  Step step;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.what; }

class CreationFailures : public MfTest, public testing::WithParamInterface<Failure> {};

// Every failure before or at the first child finds nothing: the result is 0, the
// buffers are freed, and the enumeration then removes every existing child.
TEST_P(CreationFailures, FindNothingAndLeaveNoChild) {
  DEVNODE board = AddBoard({kBase, 1024});
  // Failures at the first child need it to be new; the others meet existing ones.
  const bool atFirstChild = GetParam().step == Step::Create || GetParam().step == Step::LogConf;
  if (!atFirstChild) {
    ASSERT_EQ(Enumerate(board), CR_SUCCESS);
    ASSERT_EQ(cm().children(board).size(), 2u);
  }

  switch (GetParam().step) {
    case Step::KeySize: faults().set(Service::GetDevNodeKeySize); break;
    case Step::KeyBuffer: faults().failNth(Site::Heap, 1, 1000); break;
    case Step::Key: faults().set(Service::GetDevNodeKey); break;
    case Step::IdBuffer: faults().failNth(Site::Heap, 2, 1000); break;
    case Step::AllocConf: faults().set(Service::GetAllocLogConf); break;
    case Step::Create: faults().set(Service::CreateDevNode); break;
    case Step::LogConf: faults().set(Service::AddEmptyLogConf); break;
  }
  const std::size_t blocks = platform_.arena().liveBlocks();
  EXPECT_EQ(MfCreateChildren(board), 0u);
  EXPECT_EQ(platform_.arena().liveBlocks(), blocks);
  if (GetParam().step == Step::LogConf) {
    // The first child was created before its configuration failed; it stays, bare.
    ASSERT_EQ(cm().children(board).size(), 1u);
    EXPECT_TRUE(cm().logConfs(cm().children(board)[0]).empty());
    EXPECT_FALSE(Get(cm().children(board)[0], "Class"));
    return;
  }
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);  // reports success all the same
  EXPECT_TRUE(cm().children(board).empty());
}

INSTANTIATE_TEST_SUITE_P(Mf, CreationFailures,
                         testing::Values(Failure{"key size", Step::KeySize}, Failure{"key buffer", Step::KeyBuffer},
                                         Failure{"key", Step::Key}, Failure{"id buffer", Step::IdBuffer},
                                         Failure{"allocated configuration", Step::AllocConf},
                                         Failure{"create", Step::Create}, Failure{"log conf", Step::LogConf}));

struct Strip {
  const char* in;
  const char* out;
};

void PrintTo(const Strip& s, std::ostream* os) { *os << s.in; }

class StripInstance : public testing::TestWithParam<Strip> {};

TEST_P(StripInstance, KeepsTheHexDigitsOutsideTheTags) {
  char buffer[64];
  std::strcpy(buffer, GetParam().in);
  MfStripInstance(buffer);
  EXPECT_STREQ(buffer, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Mf, StripInstance,
                         testing::Values(Strip{"BUS_00&DEV_0A&FUNC_00", "000A00"},
                                         Strip{"BUS_01&DEV_1F&FUNC_07", "011F07"},
                                         Strip{"bus_00", "b00"},           // lower case is no tag
                                         Strip{"DEV_BUS_0C", "0C"},        // adjacent tags
                                         Strip{"FUNCFUNC_FUNC1", "1"},     // FUNC without underscore
                                         Strip{"BUS", "B"},                // too short for a tag
                                         Strip{"BUS_\xC1\xE9" "2", "2"},   // codes from 0x80 go
                                         Strip{"xyz-_.", ""}, Strip{"", ""},
                                         Strip{"aBcDeF09", "aBcDeF09"}));

TEST(DeviceId, IsThePrefixTheStrippedInstanceAndTwoDigits) {
  sim::win9x::Platform platform;
  sim::win9x::CurrentPlatform current(platform);
  char key[] = "Enum\\PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_01\\BUS_00&DEV_0A&FUNC_00";
  char* id = nullptr;
  ASSERT_EQ(MfBuildDeviceId(key, &id), CR_SUCCESS);
  EXPECT_STREQ(id, "PCI20\\*PNP0501\\000A0000");
  EXPECT_EQ(platform.arena().sizeOf(id, "test"), 14u + 1 + 6 + 3);
  EXPECT_EQ(MfSetChildNumber(id, 0x2B), CR_SUCCESS);
  EXPECT_STREQ(id, "PCI20\\*PNP0501\\000A002B");
  MfSetChildNumber(id, 3);
  EXPECT_STREQ(id, "PCI20\\*PNP0501\\000A0003");
  _HeapFree(id, 0);

  // Without a backslash the whole name is the instance.
  char bare[] = "BUS_02&DEV_03&FUNC_01";
  ASSERT_EQ(MfBuildDeviceId(bare, &id), CR_SUCCESS);
  EXPECT_STREQ(id, "PCI20\\*PNP0501\\02030100");
  _HeapFree(id, 0);

  platform.faults().failNth(Site::Heap, 1);
  char again[] = "Enum\\X\\BUS_00";
  id = nullptr;
  EXPECT_EQ(MfBuildDeviceId(again, &id), CR_OUT_OF_MEMORY);
  EXPECT_EQ(id, nullptr);
}

}  // namespace
}  // namespace qx::mf::test
