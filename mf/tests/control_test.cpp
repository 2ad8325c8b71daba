// QXMF's frame: descriptor, control messages, registration on the board node, the
// enumerator handler's function codes and the arbitrator.
#include <cstring>

#include "mf/tests/fixture.h"

namespace qx::mf::test {
namespace {

using ControlTest = MfTest;

TEST_F(ControlTest, DescriptorNamesTheDriverAndItsControlProcedure) {
  EXPECT_EQ(QXMF_DDB.DDB_SDK_Version, 0x040A);
  EXPECT_EQ(QXMF_DDB.DDB_Req_Device_Number, UNDEFINED_DEVICE_ID);
  EXPECT_EQ(QXMF_DDB.DDB_Dev_Major_Version, 4);
  EXPECT_EQ(QXMF_DDB.DDB_Dev_Minor_Version, 10);
  EXPECT_EQ(QXMF_DDB.DDB_Flags, 0);
  // The eight bytes are compared with memcmp because the name is padded with blanks and the
  // comparison must not depend on a terminator.
  EXPECT_EQ(std::memcmp(QXMF_DDB.DDB_Name, "QXMF    ", 8), 0);
  EXPECT_EQ(QXMF_DDB.DDB_Init_Order, UNDEFINED_INIT_ORDER);
  EXPECT_EQ(QXMF_DDB.DDB_Control_Proc, ProcAddr(&MfControlProc));
  EXPECT_EQ(QXMF_DDB.DDB_V86_API_Proc, 0u);
  EXPECT_EQ(QXMF_DDB.DDB_PM_API_Proc, 0u);
  EXPECT_EQ(QXMF_DDB.DDB_Service_Table_Ptr, 0u);
  EXPECT_EQ(QXMF_DDB.DDB_Service_Table_Size, 0u);
  EXPECT_STREQ(QxMfModuleDescription, "QXMF Device (Version 4.0)");
  EXPECT_STREQ(QxMfVersionStrings[0], "3.0.0.0");
  EXPECT_STREQ(QxMfVersionStrings[2], "QVX-PCI2x/PE2x MultiFunction Driver");
  // The null entry after the third string ends the table, so a reader can walk it without a count.
  EXPECT_EQ(QxMfVersionStrings[3], nullptr);
}

// One row holds a message with its load type, then what MfControlProc must return, what it must
// leave in eax, and whether the board ends up registered.
struct Message {
  DWORD msg;
  DWORD loadType;
  DWORD carry;
  DWORD eax;  // 0xDEAD: left alone
  // Stands for the enumerator and the device driver registration together: a row expects both or
  // neither.
  bool registers;
};

// gtest finds this overload by the argument's type and uses it to print the parameter in place of
// its raw bytes.
void PrintTo(const Message& m, std::ostream* os) { *os << "msg " << m.msg << " load type " << m.loadType; }

class ControlMessages : public MfTest, public testing::WithParamInterface<Message> {};

TEST_P(ControlMessages, AnswerAndRegisterOnlyAsDeviceLoader) {
  const Message& m = GetParam();
  DEVNODE board = AddBoard({kBase, 2048});
  // The start value is no result the handler gives, so a message that must not touch eax shows it
  // by leaving 0xDEAD there.
  DWORD eax = 0xDEAD;
  EXPECT_EQ(MfControlProc(m.msg, board, m.loadType, &eax), m.carry);
  EXPECT_EQ(eax, m.eax);
  EXPECT_EQ(cm().hasEnumerator(board), m.registers);
  EXPECT_EQ(cm().hasDeviceDriver(board), m.registers);
}

// PnP_New_DevNode returns VXD_FAILURE even when registration succeeds, so the real answer is the
// CONFIGRET in eax: CR_SUCCESS for the device loader, CR_DEFAULT for the other load types. The
// last two rows pair other messages with the device loader type, so a handler that looked at the
// load type alone would fail them.
INSTANTIATE_TEST_SUITE_P(
    Mf, ControlMessages,
    testing::Values(Message{Sys_Dynamic_Device_Init, 0, VXD_SUCCESS, 0xDEAD, false},
                    Message{Sys_Dynamic_Device_Exit, 0, VXD_SUCCESS, 0xDEAD, false},
                    Message{PnP_New_DevNode, DLVXD_LOAD_DEVLOADER, VXD_FAILURE, CR_SUCCESS, true},
                    Message{PnP_New_DevNode, DLVXD_LOAD_ENUMERATOR, VXD_FAILURE, CR_DEFAULT, false},
                    Message{PnP_New_DevNode, DLVXD_LOAD_DRIVER, VXD_FAILURE, CR_DEFAULT, false},
                    Message{VM_Not_Executeable, DLVXD_LOAD_DEVLOADER, VXD_SUCCESS, 0xDEAD, false},
                    Message{0x99, DLVXD_LOAD_DEVLOADER, VXD_SUCCESS, 0xDEAD, false}));

TEST_F(ControlTest, RegistersAHardwareEnumeratorAndARemovableDriverWithoutHandler) {
  DEVNODE board = AddBoard({kBase, 2048});
  EXPECT_EQ(LoadOn(board), CR_SUCCESS);
  EXPECT_EQ(cm().enumeratorFlags(board), CM_REGISTER_ENUMERATOR_HARDWARE);
  EXPECT_EQ(cm().deviceDriverFlags(board), CM_REGISTER_DEVICE_DRIVER_REMOVABLE);
  EXPECT_EQ(cm().deviceDriverHandler(board), nullptr);
  EXPECT_EQ(cm().deviceDriverRefData(board), 0u);
  // The registered handler is the enumerator: an enumeration through the
  // configuration manager creates the children.
  EXPECT_EQ(cm().enumerate(board), CR_SUCCESS);
  // A window of 2048 bytes gives four children and one of 1024 gives two, that is 512 bytes for
  // each channel.
  EXPECT_EQ(cm().children(board).size(), 4u);
}

TEST_F(ControlTest, EachBoardIsRegisteredOnItsOwn) {
  DEVNODE a = AddBoard({kBase, 2048});
  // The second board needs its own instance string and base address, so that it is a separate node
  // with a separate window.
  DEVNODE b = AddBoard({kBase1, 1024}, {}, "BUS_00&DEV_0B&FUNC_00");
  EXPECT_EQ(LoadOn(a), CR_SUCCESS);
  // Loading on the first board must leave the second untouched; registration goes to the node
  // passed in the message.
  EXPECT_FALSE(cm().hasEnumerator(b));
  EXPECT_EQ(LoadOn(b), CR_SUCCESS);
  cm().enumerate(a);
  cm().enumerate(b);
  // The windows differ in size on purpose: counts of 4 and 2 show that each enumeration used its
  // own board's configuration.
  EXPECT_EQ(cm().children(a).size(), 4u);
  EXPECT_EQ(cm().children(b).size(), 2u);
}

TEST_F(ControlTest, AFailedEnumeratorRegistrationIsReturnedAndNothingElseTried) {
  DEVNODE board = AddBoard({kBase, 2048});
  faults().set(Service::RegisterEnumerator);
  EXPECT_EQ(LoadOn(board), CR_FAILURE);
  EXPECT_FALSE(cm().hasEnumerator(board));
  // Only the enumerator service is made to fail, so a driver registration that was still attempted
  // would succeed and show here.
  EXPECT_FALSE(cm().hasDeviceDriver(board));
}

TEST_F(ControlTest, AFailedDriverRegistrationIsReturnedAndTheEnumeratorStays) {
  DEVNODE board = AddBoard({kBase, 2048});
  faults().set(Service::RegisterDeviceDriver);
  EXPECT_EQ(LoadOn(board), CR_FAILURE);
  // The enumerator is registered first and is not taken back when the second step fails, so a
  // caller that sees CR_FAILURE may still have a board that can be enumerated.
  EXPECT_TRUE(cm().hasEnumerator(board));
  EXPECT_FALSE(cm().hasDeviceDriver(board));
}

struct Code {
  CONFIGFUNC function;
  CONFIGRET result;
};

void PrintTo(const Code& c, std::ostream* os) { *os << "function " << c.function; }

class IgnoredCodes : public MfTest, public testing::WithParamInterface<Code> {};

// Codes other than ENUMERATE, SETUP and PRESHUTDOWN neither create, nor remove,
// nor mark anything.
TEST_P(IgnoredCodes, DoNothing) {
  DEVNODE board = AddBoard({kBase, 1024});
  // This first enumeration leaves two marked children without a PortName, the state against which
  // creation, removal, a mark reset or numbering would each be visible. The assertion also guards
  // the use of before[0].
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  std::vector<DEVNODE> before = cm().children(board);
  cm().setAllocConfig(board, BoardConfig({kBase, 2048}));  // would give two more children
  // A real child is passed as the affected node, so a code wrongly treated as CONFIG_SETUP would
  // give it a PortName.
  EXPECT_EQ(MfEnumHandler(GetParam().function, 0, board, before[0], 0), GetParam().result);
  EXPECT_EQ(cm().children(board), before);
  for (DEVNODE c : before) EXPECT_TRUE(cm().marked(c));
  EXPECT_FALSE(Get(before[0], "PortName"));
}

// CONFIG_START is the one code here answered with CR_SUCCESS; the rest, including a bare number,
// get CR_DEFAULT.
INSTANTIATE_TEST_SUITE_P(Mf, IgnoredCodes,
                         testing::Values(Code{CONFIG_START, CR_SUCCESS}, Code{CONFIG_STOP, CR_DEFAULT},
                                         Code{CONFIG_REMOVE, CR_DEFAULT}, Code{CONFIG_FILTER, CR_DEFAULT},
                                         Code{CONFIG_TEST, CR_DEFAULT}, Code{CONFIG_SHUTDOWN, CR_DEFAULT},
                                         Code{CONFIG_PRIVATE, CR_DEFAULT}, Code{0x40, CR_DEFAULT}));

TEST_F(ControlTest, PreshutdownResetsTheChildrensMarksAndRemovesNothing) {
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  std::vector<DEVNODE> children = cm().children(board);
  EXPECT_EQ(MfEnumHandler(CONFIG_PRESHUTDOWN, 0, board, board, 0), CR_SUCCESS);
  EXPECT_EQ(cm().children(board), children);
  // Clearing marks does not remove a child by itself; removal is a separate service that acts on
  // unmarked children.
  for (DEVNODE c : children) EXPECT_FALSE(cm().marked(c));
}

// The mark protocol's calls are made for their effect alone: when they fail, the
// handler answers as always and the children they would have reset or removed stay.
TEST_F(ControlTest, FailedMarkResetsAndRemovalsAreIgnored) {
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  const std::vector<DEVNODE> children = cm().children(board);
  // Stops the test here if the count is wrong, since children[0] and children[1] are indexed at
  // the end.
  ASSERT_EQ(children.size(), 4u);

  cm().setAllocConfig(board, BoardConfig({kBase, 1024}));  // yields only channels 0 and 1
  faults().set(Service::ResetChildrenMarks);
  faults().set(Service::RemoveUnmarkedChildren);
  EXPECT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(cm().children(board), children);
  EXPECT_EQ(MfEnumHandler(CONFIG_PRESHUTDOWN, 0, board, board, 0), CR_SUCCESS);
  // The marks date from the first enumeration and survive because the reset failed both times it
  // was wanted.
  for (DEVNODE c : children) EXPECT_TRUE(cm().marked(c));

  // With the services back, the next enumeration removes what the window lost.
  faults().set(Service::ResetChildrenMarks, false);
  // Both services must work again: without the reset, channels 2 and 3 would keep their old marks
  // and escape the removal. Now all four marks are cleared, channels 0 and 1 are marked anew, and
  // the other two nodes go.
  faults().set(Service::RemoveUnmarkedChildren, false);
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(cm().children(board), (std::vector<DEVNODE>{children[0], children[1]}));
}

TEST_F(ControlTest, SetupAnswersDefaultWhetherOrNotANumberIsGiven) {
  DEVNODE board = AddBoard({kBase, 1024});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  DEVNODE child = cm().children(board)[0];
  EXPECT_EQ(SetUp(board, child), CR_DEFAULT);
  // No other port exists on this machine, so the lowest free number is 1.
  EXPECT_EQ(Get(child, "PortName"), "COM1");
  EXPECT_EQ(SetUp(board, child), CR_DEFAULT);  // already numbered
  // With the registry unreadable the second child cannot be checked for a PortName, yet the answer
  // stays CR_DEFAULT, so the return value never tells whether a number was given.
  faults().set(Service::ReadRegistryValue);
  EXPECT_EQ(SetUp(board, cm().children(board)[1]), CR_DEFAULT);
}

TEST_F(ControlTest, TheMemoryArbitratorIsRegisteredAtEachEnumerationAndAcceptsEverything) {
  DEVNODE board = AddBoard({kBase, 2048});
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  auto arbitrators = cm().arbitrators(board);
  ASSERT_EQ(arbitrators.size(), 1u);
  EXPECT_EQ(arbitrators[0].type, ResType_Mem);
  EXPECT_EQ(arbitrators[0].handler, &MfArbitratorHandler);
  EXPECT_EQ(arbitrators[0].dataSize, 0u);
  // Two enumerations register twice, but the same handler on the same node stays one entry with a
  // count of 2.
  EXPECT_EQ(arbitrators[0].registrations, 2u);
  for (ARBFUNC f : {0u, 1u, 2u, 3u, 4u, 5u, 0xFFu})
    EXPECT_EQ(cm().callArbitrator(arbitrators[0].id, f, board, 0x1234), CR_SUCCESS) << f;
}

TEST_F(ControlTest, AFailedArbitratorRegistrationDoesNotStopTheChildren) {
  DEVNODE board = AddBoard({kBase, 2048});
  // The arbitrator's registration result is ignored, so enumeration still succeeds and creates all
  // four channels.
  faults().set(Service::RegisterArbitrator);
  ASSERT_EQ(Enumerate(board), CR_SUCCESS);
  EXPECT_EQ(cm().children(board).size(), 4u);
}

}  // namespace
}  // namespace qx::mf::test
