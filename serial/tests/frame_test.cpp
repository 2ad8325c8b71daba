// The driver frame: declaration data, loading and unloading, and what
// DriverControl makes of a channel's device node.
#include <cstring>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

using sim::win9x::Service;
using sim::win9x::Site;
using Bytes = std::vector<std::uint8_t>;

// --- declaration and the function table ------------------------------------------------

TEST_F(SerialTest, DeclarationNamesTheDriverAndItsControlProcedure) {
  // The length is given because the name fills its eight characters and has no room for a
  // terminator.
  EXPECT_EQ(std::string(QXSERIAL_DDB.DDB_Name, 8), "QXSERIAL");
  EXPECT_EQ(QXSERIAL_DDB.DDB_Req_Device_Number, UNDEFINED_DEVICE_ID);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Dev_Major_Version, 1);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Dev_Minor_Version, 0);
  EXPECT_EQ(QXSERIAL_DDB.DDB_SDK_Version, 0x040A);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Init_Order, 0x30000000u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Control_Proc, ProcAddr(QxSerialControl));
  // Zeros here mean that the driver offers no API entry to V86 or protected-mode programs and no
  // service table to other VxDs.
  EXPECT_EQ(QXSERIAL_DDB.DDB_V86_API_Proc, 0u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_PM_API_Proc, 0u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Service_Table_Ptr, 0u);
  EXPECT_STREQ(QxSerialModuleDescription, "QXSERIAL Device");
  EXPECT_STREQ(QxSerialVersionStrings[0], "3.0.000");
  EXPECT_STREQ(QxSerialVersionStrings[1], "3.0.000");
  EXPECT_STREQ(QxSerialVersionStrings[2], "QVX-PCI2x/PE2x Serial Driver");
  EXPECT_STREQ(QxSerialVersionStrings[3], "QVX-PCI2x/PE2x Serial Driver For Win9x");
  EXPECT_EQ(QxSerialVersionStrings[4], nullptr);
}

TEST_F(SerialTest, PortFunctionsFollowTheSlotOrderAndEndWithANullSlot) {
  // VCOMM finds a port function by its position in the table. Two entries with the same signature
  // could be swapped without a compile error, so the order is checked against this list: 22
  // functions and the closing null.
  const void* expected[] = {
      reinterpret_cast<const void*>(PortSetCommState),  reinterpret_cast<const void*>(PortGetCommState),
      reinterpret_cast<const void*>(PortSetup),         reinterpret_cast<const void*>(PortTransmitChar),
      reinterpret_cast<const void*>(PortClose),         reinterpret_cast<const void*>(PortGetQueueStatus),
      reinterpret_cast<const void*>(PortClearError),    reinterpret_cast<const void*>(PortSetModemStatusShadow),
      reinterpret_cast<const void*>(PortGetProperties), reinterpret_cast<const void*>(PortEscapeFunction),
      reinterpret_cast<const void*>(PortPurge),         reinterpret_cast<const void*>(PortSetEventMask),
      reinterpret_cast<const void*>(PortGetEventMask),  reinterpret_cast<const void*>(PortWrite),
      reinterpret_cast<const void*>(PortRead),          reinterpret_cast<const void*>(PortEnableNotification),
      reinterpret_cast<const void*>(PortSetReadCallBack), reinterpret_cast<const void*>(PortSetWriteCallBack),
      reinterpret_cast<const void*>(PortGetModemStatus), reinterpret_cast<const void*>(PortGetCommConfig),
      reinterpret_cast<const void*>(PortSetCommConfig), reinterpret_cast<const void*>(PortGetError),
      nullptr,
  };
  static_assert(sizeof(expected) / sizeof(expected[0]) == 23);
  void* slots[23];
  // The copy treats the structure as a flat array of 23 pointers. It depends on the table holding
  // nothing but pointers and being at least that long.
  std::memcpy(slots, &PortFunctions, sizeof(slots));
  for (int i = 0; i < 23; ++i) EXPECT_EQ(slots[i], expected[i]) << "slot " << i + 1;
}

// --- loading and unloading ---------------------------------------------------------------

class DriverLoad : public SerialTest {
 protected:
  // Starts without a driver, so that a test can set a fault before the first initialisation and
  // see its answer.
  DriverLoad() : SerialTest(false) {}
};

TEST_F(DriverLoad, InitialisationCreatesBothListsAndRegistersWithVcomm) {
  EXPECT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(SysVM, sim::win9x::Vmm::kSysVm);
  EXPECT_NE(PortList, 0u);
  EXPECT_NE(IrqList, 0u);
  // The two live lists are PortList and IrqList. The count would also show a list that was created
  // and then forgotten.
  EXPECT_EQ(platform.vmm().liveLists(), 2u);
  EXPECT_TRUE(platform.vcomm().hasPortDriver());
}

TEST_F(DriverLoad, SecondInitialisationChangesNothing) {
  ASSERT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  const HLIST ports = PortList, irqs = IrqList;
  DWORD result = 0;
  // The control procedure is called directly, because loadDriver would zero SysVM and the handles
  // first and the driver would take this for a fresh load. New lists would then show up as changed
  // handles or as a count above 2.
  EXPECT_EQ(QxSerialControl(Sys_Dynamic_Device_Init, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(PortList, ports);
  EXPECT_EQ(IrqList, irqs);
  EXPECT_EQ(platform.vmm().liveLists(), 2u);
}

TEST_F(DriverLoad, WithoutVcommInitialisationFailsAndRegistersNothing) {
  faults().set(Service::VcommAbsent);
  EXPECT_EQ(loadDriver(), static_cast<DWORD>(VXD_FAILURE));
  EXPECT_FALSE(platform.vcomm().hasPortDriver());
  EXPECT_EQ(platform.vmm().liveLists(), 0u);
  // The driver is left uninitialised, so VCOMM's arrival lets a retry succeed.
  EXPECT_EQ(SysVM, 0u);
  faults().set(Service::VcommAbsent, false);
  DWORD result = 0;
  // The retry also bypasses loadDriver. It has to succeed from the state that the failed attempt
  // left behind, not from data zeroed by the fixture.
  EXPECT_EQ(QxSerialControl(Sys_Dynamic_Device_Init, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_TRUE(platform.vcomm().hasPortDriver());
}

// The registration's answer is not looked at: the driver is initialised and
// keeps its lists, and simply never hears of a port.
TEST_F(DriverLoad, AFailedPortDriverRegistrationStillInitialises) {
  faults().set(Service::RegisterPortDriver);
  EXPECT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_FALSE(platform.vcomm().hasPortDriver());
  EXPECT_EQ(platform.vmm().liveLists(), 2u);
  EXPECT_NE(SysVM, 0u);
}

// Exit destroys only the lists that exist: after a failed initialisation, or a
// second time, it succeeds without touching anything.
TEST_F(DriverLoad, ExitWithoutListsSucceedsAndDoesNothing) {
  faults().set(Service::VcommAbsent);
  ASSERT_EQ(loadDriver(), static_cast<DWORD>(VXD_FAILURE));
  DWORD result = 0;
  EXPECT_EQ(QxSerialControl(Sys_Dynamic_Device_Exit, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  faults().set(Service::VcommAbsent, false);
  ASSERT_EQ(loadDriver(), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(QxSerialControl(Sys_Dynamic_Device_Exit, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(platform.vmm().liveLists(), 0u);
  // This third exit follows a successful one. It would destroy the lists twice if the exit before
  // it had not cleared the handles.
  EXPECT_EQ(QxSerialControl(Sys_Dynamic_Device_Exit, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(PortList, 0u);
  EXPECT_EQ(IrqList, 0u);
}

class ListCreateFailure : public DriverLoad, public ::testing::WithParamInterface<int> {};

TEST_P(ListCreateFailure, InitialisationFailsAndLeavesNoList) {
  // With 1 the first list fails and nothing has been created yet. With 2 one list already exists
  // when the second fails, so the count of 0 below shows that it was destroyed again.
  faults().failNth(Site::ListCreate, static_cast<std::uint64_t>(GetParam()));
  EXPECT_EQ(loadDriver(), static_cast<DWORD>(VXD_FAILURE));
  EXPECT_EQ(platform.vmm().liveLists(), 0u);
  EXPECT_FALSE(platform.vcomm().hasPortDriver());
  EXPECT_EQ(SysVM, 0u);
}

INSTANTIATE_TEST_SUITE_P(PortListThenIrqList, ListCreateFailure, ::testing::Values(1, 2));

TEST_F(SerialTest, OtherControlMessagesSucceedAndDoNothing) {
  DWORD result = 0;
  EXPECT_EQ(QxSerialControl(0x05, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_EQ(QxSerialControl(PnP_New_DevNode, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  // The unchanged count shows that neither message was handled as an exit, which would leave 0
  // lists, or as a fresh load, which would add to them.
  EXPECT_EQ(platform.vmm().liveLists(), 2u);
}

TEST_F(SerialTest, ExitDestroysAnnouncedRecordsAndBothLists) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  // The addresses are gathered before the unload, since record() finds nothing once PortList is 0.
  std::vector<const void*> blocks;
  for (const char* name : {"COM5", "COM6"}) {
    PortRecord* r = record(name);
    ASSERT_NE(r, nullptr);
    blocks.push_back(r);
    blocks.push_back(r->PortNameCopy);
  }
  // One IrqLine is enough here: both ports use the board's interrupt and share the line.
  blocks.push_back(record("COM5")->IrqLinePtr);
  // Checking first that these are live blocks gives the later check its meaning; an address that
  // was never a block would pass that one as well. After the unload the addresses are just looked
  // up, and the freed memory is not read.
  for (const void* p : blocks) ASSERT_TRUE(platform.arena().isBlock(p));
  unloadDriver();
  EXPECT_EQ(PortList, 0u);
  EXPECT_EQ(IrqList, 0u);
  EXPECT_EQ(platform.vmm().liveLists(), 0u);
  for (const void* p : blocks) EXPECT_FALSE(platform.arena().isBlock(p)) << p << " left behind";
}

// --- DriverControl: the record --------------------------------------------------------------

TEST_F(SerialTest, DriverControlFillsTheHeaderAndDefaults) {
  Board& b = addBoard();
  addPort(b, 2, "COM7");
  PortRecord* r = record("COM7");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(platform.vcomm().portAnnounced("COM7"));
  EXPECT_EQ(r->Data.PDLength, 0x94);
  EXPECT_EQ(r->Data.PDVersion, 0x010A);
  EXPECT_EQ(r->Data.PDfunctions, LinearOf(&PortFunctions));
  // The count includes the null slot at the end: 22 functions and 1.
  EXPECT_EQ(r->Data.PDNumFunctions, 23u);
  EXPECT_EQ(r->Dcb.XonChar, 0x11);
  EXPECT_EQ(r->Dcb.XoffChar, 0x13);
  EXPECT_EQ(r->ReadThreshold, 0xFFFFFFFFu);
  EXPECT_EQ(r->EventMask, 0u);
  EXPECT_EQ(r->EventWordPtr, nullptr);
  EXPECT_EQ(r->MSRShadowPtr, nullptr);
  EXPECT_EQ(r->LastRxTimePtr, nullptr);
  // Announcing a port does not take its interrupt. The handle is still 0 and, below, the line's
  // OpenCount is 0, although the line itself already exists.
  EXPECT_EQ(r->IrqHandle, 0u);
  EXPECT_EQ(r->PrescalerFlag, 0);
  EXPECT_STREQ(r->PortNameCopy, "COM7");
  EXPECT_EQ(r->IrqNumber, 10);
  ASSERT_NE(r->IrqLinePtr, nullptr);
  EXPECT_EQ(r->IrqLinePtr->Irq, 10);
  EXPECT_EQ(r->IrqLinePtr->OpenCount, 0);
  EXPECT_NE(r->ContentionHandler, nullptr);
  EXPECT_NE(r->ContentionResource, 0u);
}

TEST_F(SerialTest, OtherFunctionCodesCreateNothing) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  auto name = buffer(5);
  std::memcpy(name.data(), "COM5", 5);
  // DriverControl is called directly because announce goes through VCOMM and gives no choice of
  // function code. The 5 bytes of the name are "COM5" and its terminator.
  DriverControl(1, node, 0, physOf(b), 10, reinterpret_cast<const char*>(name.data()));
  EXPECT_EQ(List_Get_First(PortList), nullptr);
  EXPECT_FALSE(platform.vcomm().portAnnounced("COM5"));
}

TEST_F(SerialTest, EveryInitialisationWritesTheBoardModel) {
  Board& b = addBoard();
  const DEVNODE node = addPort(b, 0, "COM5");
  // The model is looked up in the port node's hardware key, while TriggerLevel lives in the
  // software key of the same node.
  const auto model = platform.registry().getString(platform.configmg().hardwareKey(node), "HWRevision");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "QVX-PCI20");
  EXPECT_EQ(platform.registry().get(platform.configmg().hardwareKey(node), "HWRevision")->type, REG_SZ);
}

// --- TriggerLevel ------------------------------------------------------------------------------

struct TriggerCase {
  const char* name;
  std::optional<Bytes> stored;  // nullopt: no value
  // Registry type of the stored value. It is a separate field so that a row can store the right
  // bytes under a type the driver does not accept.
  DWORD type;
  BYTE tx, rx;
  BYTE flags;  // PortFlags after DriverControl
  // What the registry holds after the announcement: four bytes of REG_BINARY, even where nothing
  // or something unusable was stored.
  Bytes writtenBack;
};

class TriggerLevelDecoding : public SerialTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerLevelDecoding, DecodesAndWritesBackFourBytes) {
  const TriggerCase& c = GetParam();
  Board& b = addBoard();
  // The fixture is told to store no value, because it would write REG_BINARY. The row's own bytes
  // and type are stored below, and this must happen before announce, which reads them and writes
  // its result back.
  const DEVNODE node = addPortNode(b, 0, std::nullopt);
  const std::string key = *platform.configmg().softwareKey(node, true);
  if (c.stored) platform.registry().set(key, "TriggerLevel", c.type, c.stored->data(), c.stored->size());
  announce(node, "COM5");

  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->TxTriggerLevel, c.tx);
  EXPECT_EQ(r->RxTriggerLevel, c.rx);
  // The receive level goes into FifoControlBits as it stands, so both fields hold the same number.
  EXPECT_EQ(r->FifoControlBits, c.rx);
  EXPECT_EQ(r->PortFlags, c.flags);
  const auto back = platform.registry().get(key, "TriggerLevel");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(back->data, c.writtenBack);
}

// The flags of a port that runs without FIFOs. A level of 0 or 1 in both directions leads here,
// and so does a value that cannot be used.
const BYTE kOff = FifoProbed | NoFifo | NoTxFifo;
// Byte 0 is the transmit level and byte 1 the receive level, so 10 08 gives 16 and 8. A transmit
// level of 1 beside a receive level of 8 sets NoTxFifo alone, and a receive level of 1 beside a
// transmit level of 16 sets neither flag. Two bytes are filled up with zeros and spare bytes are
// kept. Five bytes or another type count as four zeros, and these replace what was stored.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerLevelDecoding,
    ::testing::Values(TriggerCase{"Absent", std::nullopt, REG_BINARY, 0, 0, kOff, {0, 0, 0, 0}},
                      TriggerCase{"BothLevels", Bytes{0x10, 0x08, 0, 0}, REG_BINARY, 16, 8, FifoProbed, {0x10, 0x08, 0, 0}},
                      TriggerCase{"OneByteTransmit", Bytes{0x01, 0x08, 0, 0}, REG_BINARY, 1, 8, FifoProbed | NoTxFifo,
                                  {0x01, 0x08, 0, 0}},
                      TriggerCase{"LowReceiveLevelOnly", Bytes{0x10, 0x01, 0, 0}, REG_BINARY, 16, 1, FifoProbed,
                                  {0x10, 0x01, 0, 0}},
                      TriggerCase{"OnesTurnFifosOff", Bytes{0x01, 0x01, 0, 0}, REG_BINARY, 1, 1, kOff, {1, 1, 0, 0}},
                      TriggerCase{"Zeros", Bytes{0, 0, 0, 0}, REG_BINARY, 0, 0, kOff, {0, 0, 0, 0}},
                      TriggerCase{"TwoBytes", Bytes{0x10, 0x08}, REG_BINARY, 16, 8, FifoProbed, {0x10, 0x08, 0, 0}},
                      TriggerCase{"SpareBytesCarried", Bytes{0x10, 0x08, 0xAB, 0xCD}, REG_BINARY, 16, 8, FifoProbed,
                                  {0x10, 0x08, 0xAB, 0xCD}},
                      TriggerCase{"LongerThanFour", Bytes{0x10, 0x08, 0, 0, 1}, REG_BINARY, 0, 0, kOff, {0, 0, 0, 0}},
                      TriggerCase{"OtherType", Bytes{0x10, 0x08, 0, 0}, REG_DWORD, 0, 0, kOff, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialTest, UnreadableTriggerLevelCountsAsZeros) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  faults().set(Service::ReadRegistryValue);
  announce(node, "COM5");
  // The fault covers the announcement alone, so the checks below read the real registry. The node
  // was created with 10 08 00 00, and finding zeros there shows that the failed read was written
  // back as well.
  faults().set(Service::ReadRegistryValue, false);
  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->TxTriggerLevel, 0);
  EXPECT_EQ(r->RxTriggerLevel, 0);
  EXPECT_EQ(r->PortFlags, kOff);
  const auto back = platform.registry().get(*platform.configmg().softwareKey(node, false), "TriggerLevel");
  EXPECT_EQ(back->data, (Bytes{0, 0, 0, 0}));
}

// --- DriverControl: channel and interrupt line ----------------------------------------------

struct WindowCase {
  DWORD length;
  int channel;
};

class ChannelFromWindow : public SerialTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ChannelFromWindow, LengthSelectsTheChannel) {
  Board& b = addBoard();
  // The node is made for channel 0 in each row and differs just in its window length, so a record
  // on another channel can have got it from nowhere but the length.
  announce(addPortNode(b, 0, kTrigger, GetParam().length), "COM5");
  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->BoardRegs, 0u);
  EXPECT_EQ(r->ChannelRegs - r->BoardRegs, CHANNEL_BLOCK * static_cast<DWORD>(GetParam().channel));
  // Each channel has one bit. A length of 1536 selects channel 2, so the expected bit is 1 << 2 =
  // 4.
  EXPECT_EQ(r->Int0Bit, 1 << GetParam().channel);
  EXPECT_EQ(r->IrqNumber, 10);
  // The whole board window is mapped whatever the channel.
  EXPECT_EQ(PtrOf<void>(r->BoardRegs), PtrOf<void>(platform.mmio().map(physOf(b), BOARD_WINDOW_LENGTH)));
}

// Lengths of one to four blocks of 512 bytes select channels 0 to 3: 1536 / 512 = 3 blocks, hence
// channel 2. The lengths 4096 and 0 match no channel and fall back to channel 0.
INSTANTIATE_TEST_SUITE_P(Table, ChannelFromWindow,
                         ::testing::Values(WindowCase{512, 0}, WindowCase{1024, 1}, WindowCase{1536, 2},
                                           WindowCase{2048, 3}, WindowCase{4096, 0}, WindowCase{0, 0}),
                         [](const auto& info) { return "Length" + std::to_string(info.param.length); });

TEST_F(SerialTest, PortsOfTwoBoardsOnOneInterruptShareOneIrqLine) {
  Board& a = addBoard(BoardModel::XR17C154, 10);
  Board& b = addBoard(BoardModel::XR17C152, 10);
  Board& c = addBoard(BoardModel::XR17C152, 11);
  addPort(a, 0, "COM5");
  addPort(a, 3, "COM6");
  addPort(b, 1, "COM7");
  addPort(c, 0, "COM8");
  EXPECT_EQ(record("COM5")->IrqLinePtr, record("COM6")->IrqLinePtr);
  EXPECT_EQ(record("COM5")->IrqLinePtr, record("COM7")->IrqLinePtr);
  EXPECT_NE(record("COM5")->IrqLinePtr, record("COM8")->IrqLinePtr);
  EXPECT_EQ(record("COM8")->IrqLinePtr->Irq, 11);
  // There is one IrqLine for each interrupt, not for each port or board: four ports on three
  // boards use interrupts 10 and 11, which makes two lines.
  EXPECT_EQ(platform.vmm().attachedNodes(IrqList), 2u);
  // Sharing an interrupt line does not mean sharing registers; the boards keep separate windows.
  EXPECT_NE(record("COM7")->BoardRegs, record("COM5")->BoardRegs);
}

TEST_F(SerialTest, SecondRecordForANameGoesInFrontAndIsTheOneOpened) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  // The pointer is taken before the second announcement, because afterwards record() returns the
  // newer record for this name.
  PortRecord* older = record("COM5");
  addPort(b, 1, "COM5");
  PortRecord* newer = record("COM5");
  ASSERT_NE(newer, older);
  EXPECT_EQ(List_Get_First(PortList), newer);
  EXPECT_EQ(List_Get_Next(PortList, newer), older);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(RecordOf(port), newer);
  // Bit 0x02 belongs to channel 1, the channel of the second announcement. The client therefore
  // reaches that channel and not channel 0 of the older record.
  EXPECT_EQ(RecordOf(port)->Int0Bit, 0x02);
  close(port);
}

// --- DriverControl: failures --------------------------------------------------------------------

TEST_F(SerialTest, RecordAllocationFailureAnnouncesNothing) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  // The first list node allocated after this point is the port's record, so the announcement fails
  // before there is anything to put on PortList.
  faults().failNth(Site::ListNode, 1);
  announce(node, "COM5");
  EXPECT_EQ(List_Get_First(PortList), nullptr);
  EXPECT_FALSE(platform.vcomm().portAnnounced("COM5"));
}

// Rows where the record is announced without a register window: the first
// heap allocation of DriverControl is the configuration buffer.
struct NoWindowCase {
  const char* name;
  std::function<void(sim::win9x::Faults&)> inject;
  bool irqKnown;  // IrqNumber was read before the failing step
};

class AnnouncedWithoutWindow : public SerialTest, public ::testing::WithParamInterface<NoWindowCase> {};

TEST_P(AnnouncedWithoutWindow, OpenIsRefusedWithIeHardware) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 1);
  GetParam().inject(faults());
  announce(node, "COM5");
  // The faults are removed before the port is opened. The refusal below then comes from the record
  // having no register window, and not from a service that is still failing.
  faults().reset();

  EXPECT_TRUE(platform.vcomm().portAnnounced("COM5"));
  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->BoardRegs, 0u);
  EXPECT_EQ(r->ChannelRegs, 0u);
  EXPECT_EQ(r->IrqNumber, GetParam().irqKnown ? 10 : 0);
  // A record gets an IrqLine even when its interrupt is unknown and IrqNumber is 0.
  ASSERT_NE(r->IrqLinePtr, nullptr);
  LONG error = 0;
  EXPECT_EQ(open("COM5", &error), nullptr);
  EXPECT_EQ(error, IE_HARDWARE);
  // A refused open must leave nothing behind: the driver does not hold the port, and interrupt 10
  // is not virtualised.
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  EXPECT_EQ(platform.vpicd().virtualizationCount(10), 0u);
}

// The first three rows fail before the interrupt has been read from the configuration, so
// IrqNumber stays 0. Mapping comes after that step, so its row keeps interrupt 10 although it has
// no window either.
INSTANTIATE_TEST_SUITE_P(
    FailureRows, AnnouncedWithoutWindow,
    ::testing::Values(
        NoWindowCase{"NoParent", [](auto& f) { f.set(Service::GetParent); }, false},
        NoWindowCase{"NoConfiguration", [](auto& f) { f.set(Service::GetAllocLogConf); }, false},
        NoWindowCase{"NoConfigurationBuffer", [](auto& f) { f.failNth(Site::Heap, 1); }, false},
        NoWindowCase{"MappingFails", [](auto& f) { f.set(Service::MapPhysToLinear); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The board's or the channel's own node without an allocated configuration:
// announced without a register window, and the configuration buffer is given
// back on either path.
class MissingAllocatedConfiguration : public SerialTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MissingAllocatedConfiguration, AnnouncesWithoutWindowAndFreesTheBuffer) {
  const bool boardNodeMissing = GetParam();
  Board& b = addBoard();
  // What an announcement leaves on the heap when everything works: the record,
  // its name copy and a new IrqLine.
  std::size_t blocks = platform.arena().liveBlocks();
  // This port works normally and sets the measure for the one below. It is the first on interrupt
  // 10, so its count includes a new IrqLine.
  addPort(b, 0, "COM5");
  const std::size_t normal = platform.arena().liveBlocks() - blocks;

  const DEVNODE node = addPortNode(b, 1);
  // The port needs both configurations, its own and that of its parent, the board. Removing either
  // one has to give the same result.
  platform.configmg().clearAllocConfig(boardNodeMissing ? boardNode(b) : node);
  blocks = platform.arena().liveBlocks();
  announce(node, "COM6");
  // The counts can be compared because COM6 ends up with interrupt 0, for which no IrqLine exists
  // yet, so it adds a record, a name and a line just as COM5 did. A configuration buffer that was
  // kept would make it one block more.
  EXPECT_EQ(platform.arena().liveBlocks() - blocks, normal) << "the CMCONFIG buffer is freed";

  EXPECT_TRUE(platform.vcomm().portAnnounced("COM6"));
  PortRecord* r = record("COM6");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->BoardRegs, 0u);
  EXPECT_EQ(r->ChannelRegs, 0u);
  EXPECT_EQ(r->IrqNumber, 0);
  LONG error = 0;
  EXPECT_EQ(open("COM6", &error), nullptr);
  EXPECT_EQ(error, IE_HARDWARE);
}

INSTANTIATE_TEST_SUITE_P(Rows, MissingAllocatedConfiguration, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BoardNode" : "PortNode"; });

TEST_F(SerialTest, NameCopyFailureDestroysTheRecordAndItsIrqLine) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  faults().failNth(Site::Heap, 2);  // after the configuration buffer
  announce(node, "COM5");
  // Confirms that the injected failure really happened. Without it, an announcement that failed
  // for another reason would pass the checks below.
  EXPECT_EQ(faults().failed(Site::Heap), 1u);
  EXPECT_EQ(List_Get_First(PortList), nullptr);
  // No other port uses interrupt 10 here, so the line has to go together with the record.
  EXPECT_EQ(List_Get_First(IrqList), nullptr);
  EXPECT_FALSE(platform.vcomm().portAnnounced("COM5"));
}

TEST_F(SerialTest, NameCopyFailureKeepsAnIrqLineOtherPortsUse) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  const DEVNODE node = addPortNode(b, 1);
  faults().failNth(Site::Heap, 2);
  announce(node, "COM6");
  EXPECT_EQ(record("COM6"), nullptr);
  ASSERT_NE(record("COM5"), nullptr);
  // COM5 still points to this line, so undoing COM6 must leave it on the list. Destroying it would
  // leave COM5 with a dangling IrqLinePtr.
  EXPECT_EQ(List_Get_First(IrqList), record("COM5")->IrqLinePtr);
}

TEST_F(SerialTest, WithoutContentionHandlerThePortOpensWithoutContention) {
  Board& b = addBoard();
  const DEVNODE node = addPortNode(b, 0);
  faults().set(Service::NoContentionHandler);
  announce(node, "COM5");
  // The contention handler is available again before the port is opened. The open must go by what
  // the announcement stored in the record, a null handler, and not ask again.
  faults().reset();
  PortRecord* r = record("COM5");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ContentionHandler, nullptr);
  EXPECT_EQ(r->ContentionResource, 0u);
  PortData* port = openReady("COM5");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(r->ContentionHandle, 0u);
  EXPECT_FALSE(platform.vcomm().heldByDriver("COM5"));
  close(port);
}

// --- VM_Not_Executeable --------------------------------------------------------------------------

TEST_F(SerialTest, VmNotExecuteableWithNoPortOpenDoesNothing) {
  Board& b = addBoard();
  addPort(b, 0, "COM5");
  // The line is masked by hand so that an unmask would show. The port is announced but not open,
  // and the mask has to survive the message.
  platform.vpicd().setMasked(10, true);
  DWORD result = 0;
  EXPECT_EQ(QxSerialControl(VM_Not_Executeable, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_TRUE(platform.vpicd().masked(10));
}

TEST_F(SerialTest, VmNotExecuteableUnmasksTheLinesOfOpenPorts) {
  Board& b = addBoard(BoardModel::XR17C154, 10);
  Board& c = addBoard(BoardModel::XR17C154, 11);
  addPort(b, 0, "COM5");
  addPort(b, 1, "COM6");
  // COM7 is announced on the second board but left closed, which makes interrupt 11 the control
  // case.
  addPort(c, 0, "COM7");
  PortData* p5 = openReady("COM5");
  PortData* p6 = openReady("COM6");
  ASSERT_NE(p5, nullptr);
  ASSERT_NE(p6, nullptr);
  platform.vpicd().setMasked(10, true);
  platform.vpicd().setMasked(11, true);
  // Opening the ports may already have unmasked the line, so the count is taken as a difference
  // from here. Nothing was opened on interrupt 11, and its counter can be compared with 0
  // directly.
  const std::uint64_t unmasksBefore = platform.vpicd().counters(10).unmasks;
  DWORD result = 0;
  EXPECT_EQ(QxSerialControl(VM_Not_Executeable, 0, 0, &result), static_cast<DWORD>(VXD_SUCCESS));
  EXPECT_FALSE(platform.vpicd().masked(10));
  // The message is handled port by port, not line by line: COM5 and COM6 share interrupt 10, and
  // each causes one unmask.
  EXPECT_EQ(platform.vpicd().counters(10).unmasks - unmasksBefore, 2u) << "once for each open port on the line";
  EXPECT_TRUE(platform.vpicd().masked(11)) << "COM7 is not open";
  EXPECT_EQ(platform.vpicd().counters(11).unmasks, 0u);
  close(p5);
  close(p6);
}

}  // namespace
}  // namespace qx::serial::test
