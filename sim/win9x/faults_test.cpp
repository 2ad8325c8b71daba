// Every failure switch of the platform makes its one service fail with the
// result the drivers' failure paths look for, and only while it is set.
#include <functional>
#include <set>
#include <string>

#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

constexpr std::uint32_t kPhys = 0xFEB0'0000;

// Services report success in different ways. CR_SUCCESS is 0, so Nonzero would take it for a
// failure, while a refused mapping is 0xFFFFFFFF, which Nonzero would take for a success.
bool CrSuccess(DWORD r) { return r == CR_SUCCESS; }
bool Nonzero(DWORD r) { return r != 0; }
bool Mapped(DWORD r) { return r != 0xFFFF'FFFF; }

DWORD Ignore(DWORD, DWORD) { return 1; }
void NoTimeOut(DWORD) {}
BOOL NoHandler(HIRQ, VMHANDLE, DWORD) { return FALSE; }
CONFIGRET NoEnumerator(CONFIGFUNC, SUBCONFIGFUNC, DEVNODE, DEVNODE, ULONG) { return CR_DEFAULT; }
CONFIGRET NoArbitrator(ARBFUNC, ULONG, DEVNODE, NODELIST_HEADER) { return CR_SUCCESS; }
void NoDriverControl(DWORD, DEVNODE, DWORD, DWORD, DWORD, const char*) {}
PortData* NoOpen(const char*, DWORD, LONG*) { return nullptr; }

// Sets up what the calls in rows() need in order to succeed while no switch is set, so that a
// failure can only come from the switch.
struct FailureSwitches : PlatformTest {
  FailureSwitches() {
    // The GetAllocLogConf row asks for the board's allocated configuration; an empty one is
    // enough, since only the result code is checked.
    cm.setAllocConfig(board, CMCONFIG{});
    // The ReadRegistryValue row reads this value back into a buffer of the same four bytes.
    const BYTE four[4] = {0x10, 0x08, 0, 0};
    _CONFIGMG_Write_Registry_Value(child, nullptr, "TriggerLevel", REG_BINARY, four, 4, CM_REGISTRY_SOFTWARE);
    // Fills in logConf, to which the AddResDes row and the counted test add their descriptors.
    _CONFIGMG_Add_Empty_Log_Conf(&logConf, child, LCPRI_NORMAL, BASIC_LOG_CONF);
  }
  // Initialisers run in the order of declaration: board needs cm, and child needs board as its
  // parent.
  ConfigMg& cm = p.configmg();
  DEVNODE board = cm.createNode(cm.root(), "PCI\\VEN_13A8&DEV_0154\\BUS_00&DEV_0A&FUNC_00");
  DEVNODE child = cm.createNode(board, "PCI20\\*PNP0501\\000A0000");
  LOG_CONF logConf = 0;
  unsigned fresh = 0;  // ids of nodes created by the calls

  // One switch with a call that exercises its service. The predicate must reject whenFailing, or
  // the row could not tell failure from success.
  struct Row {
    Service service;
    DWORD whenFailing;        // the result while the switch is set
    bool (*succeeded)(DWORD);  // what a result is once it is cleared
    std::function<DWORD()> call;
  };
  // Each call runs three times, before, during and after the failure, so a row must undo what
  // would disturb its next run. The lambdas capture this, so the table must not outlive the
  // fixture. Order matters too: the removal of unmarked children comes after the rows that use
  // child, because it may take child once the marks are reset.
  std::vector<Row> rows() {
    return {
        {Service::VcommAbsent, 0, Nonzero, [] { return VCOMM_Get_Version(); }},
        {Service::GetParent, CR_NO_SUCH_DEVNODE, CrSuccess,
         [this] {
           DEVNODE parent;
           return _CONFIGMG_Get_Parent(&parent, child, 0);
         }},
        {Service::GetAllocLogConf, CR_FAILURE, CrSuccess,
         [this] {
           CMCONFIG c;
           return _CONFIGMG_Get_Alloc_Log_Conf(&c, board, 0);
         }},
        {Service::MapPhysToLinear, 0xFFFF'FFFF, Mapped, [] { return _MapPhysToLinear(kPhys, 0x800, 0x80); }},
        {Service::VirtualizeIrq, 0, Nonzero,
         [] {
           VPICD_IRQ_Descriptor d{};
           d.VID_IRQ_Number = 10;
           d.VID_Options = VPICD_OPT_CAN_SHARE;
           d.VID_Hw_Int_Proc = ProcAddr(NoHandler);
           const HIRQ h = VPICD_Virtualize_IRQ(&d);
           // Gives the interrupt back so that the next run can virtualize it again. A refused call
           // returned 0 and has nothing to give back.
           if (h) VPICD_Force_Default_Behavior(h);
           return h;
         }},
        {Service::ContentionRefused, 0, Nonzero,
         [] {
           CONTENTION_HANDLER handler = _VCOMM_Get_Contention_Handler("COM5");
           // This switch leaves the handler and the resource lookup working and makes just the
           // acquire answer 0, unlike the two switches in the rows below.
           const DWORD handle = handler(ACQUIRE_RESOURCE, _VCOMM_Map_Name_To_Resource("COM5"), ProcAddr(Ignore), 0, 1);
           // Without the release the port would still be held when the row acquires it again.
           if (handle) handler(RELEASE_RESOURCE, handle, ProcAddr(Ignore), 0, 0);
           return handle;
         }},
        {Service::NoContentionHandler, 0, Nonzero,
         [] { return static_cast<DWORD>(_VCOMM_Get_Contention_Handler("COM5") != nullptr); }},
        {Service::NoContentionResource, 0, Nonzero, [] { return _VCOMM_Map_Name_To_Resource("COM5"); }},
        {Service::CreateDevNode, CR_OUT_OF_MEMORY, CrSuccess,
         [this] {
           DEVNODE n;
           // A new id for each run, as the node from the first run still exists in the third. The
           // three runs end in F0, F1 and F2; the failing one uses up its number too.
           const std::string id = "PCI20\\*PNP0501\\000A00F" + std::to_string(fresh++);
           return _CONFIGMG_Create_DevNode(&n, id.c_str(), board, 0);
         }},
        {Service::AddEmptyLogConf, CR_OUT_OF_MEMORY, CrSuccess,
         [this] {
           LOG_CONF lc;
           return _CONFIGMG_Add_Empty_Log_Conf(&lc, child, LCPRI_NORMAL, BASIC_LOG_CONF);
         }},
        {Service::AddResDes, CR_OUT_OF_MEMORY, CrSuccess,
         [this] {
           // The mask 1 << 10 = 0x400 has just the bit of interrupt 10, the number given before
           // it.
           const IRQ_DES irq{fIRQD_Share | fIRQD_Level, 10, 1 << 10, 0};
           return _CONFIGMG_Add_Res_Des(nullptr, logConf, ResType_IRQ, &irq, sizeof irq, 0);
         }},
        {Service::GetDevNodeKeySize, CR_REGISTRY_ERROR, CrSuccess,
         [this] {
           ULONG size;
           return _CONFIGMG_Get_DevNode_Key_Size(&size, board, nullptr, 0);
         }},
        {Service::GetDevNodeKey, CR_REGISTRY_ERROR, CrSuccess,
         [this] {
           char key[128];
           return _CONFIGMG_Get_DevNode_Key(board, nullptr, key, sizeof key, 0);
         }},
        {Service::LocateDevNode, CR_NO_SUCH_DEVNODE, CrSuccess,
         [] {
           // A null id asks for the root of the device tree, so the row needs no node of its own.
           DEVNODE root;
           return _CONFIGMG_Locate_DevNode(&root, nullptr, 0);
         }},
        {Service::RegisterEnumerator, CR_FAILURE, CrSuccess,
         [this] { return _CONFIGMG_Register_Enumerator(board, NoEnumerator, CM_REGISTER_ENUMERATOR_HARDWARE); }},
        {Service::RegisterDeviceDriver, CR_FAILURE, CrSuccess,
         [this] { return _CONFIGMG_Register_Device_Driver(board, nullptr, 0, CM_REGISTER_DEVICE_DRIVER_REMOVABLE); }},
        {Service::RegisterArbitrator, CR_FAILURE, CrSuccess,
         [this] { return _CONFIGMG_Register_Arbitrator(nullptr, ResType_Mem, NoArbitrator, 0, board, 0); }},
        {Service::ReadRegistryValue, CR_REGISTRY_ERROR, CrSuccess,
         [this] {
           BYTE buf[4];
           // The length goes in as the buffer size and comes back as the size of the data, so it
           // is set afresh on every run.
           ULONG len = sizeof buf;
           return _CONFIGMG_Read_Registry_Value(child, nullptr, "TriggerLevel", REG_BINARY, buf, &len,
                                                CM_REGISTRY_SOFTWARE);
         }},
        {Service::WriteRegistryValue, CR_REGISTRY_ERROR, CrSuccess,
         [this] {
           // The length 10 is the nine characters of the string and its terminator.
           return _CONFIGMG_Write_Registry_Value(child, nullptr, "HWRevision", REG_SZ, "QVX-PCI20", 10,
                                                 CM_REGISTRY_HARDWARE);
         }},
        {Service::RegisterPortDriver, 0, Nonzero,
         [] { return static_cast<DWORD>(_VCOMM_Register_Port_Driver(NoDriverControl)); }},
        {Service::AddPort, 0, Nonzero, [] { return static_cast<DWORD>(_VCOMM_Add_Port(0x1234, NoOpen, "COM5")); }},
        {Service::ResetChildrenMarks, CR_FAILURE, CrSuccess, [this] { return _CONFIGMG_Reset_Children_Marks(board, 0); }},
        {Service::RemoveUnmarkedChildren, CR_FAILURE, CrSuccess,
         [this] { return _CONFIGMG_Remove_Unmarked_Children(board, 0); }},
        {Service::SetGlobalTimeOut, 0, Nonzero,
         [this] {
           const HTIMEOUT h = Set_Global_Time_Out(100, NoTimeOut, 0);
           // Checked inside the call because the time-out is gone again by the time the test sees
           // the result.
           EXPECT_EQ(p.vmm().pendingTimeOuts(), h ? 1u : 0u) << "a refused time-out schedules nothing";
           // Brings the pending count back to 0. Otherwise the time-out from the first run would
           // make the refused second run see 1 instead of 0.
           Cancel_Time_Out(h);
           return h;
         }},
    };
  }
};

TEST_F(FailureSwitches, EachFailsItsServiceOnlyWhileSet) {
  const auto table = rows();
  // A set, so that a service listed twice cannot hide one that is missing. A new Service
  // enumerator raises kCount and fails the assertion until it gets a row.
  std::set<Service> covered;
  for (const Row& row : table) covered.insert(row.service);
  ASSERT_EQ(covered.size(), static_cast<std::size_t>(Service::kCount)) << "a switch without a row";
  for (const Row& row : table) {
    const int s = static_cast<int>(row.service);
    // Stops the test here if the call fails with the switch off, since a later failure would then
    // prove nothing about the switch.
    ASSERT_TRUE(row.succeeded(row.call())) << "switch " << s << " before it is set";
    p.faults().set(row.service);
    const DWORD failed = row.call();
    EXPECT_EQ(failed, row.whenFailing) << "switch " << s;
    EXPECT_FALSE(row.succeeded(failed)) << "switch " << s;
    // Also leaves the switches all off for the next row, whose call may pass through other
    // services.
    p.faults().set(row.service, false);
    EXPECT_TRUE(row.succeeded(row.call())) << "switch " << s << " after it is cleared";
  }
}

// The counted switch of _CONFIGMG_Add_Res_Des fails just the calls asked for,
// so that one resource of a configuration can fail while the others are added.
TEST_F(FailureSwitches, ResourceDescriptorsFailOnTheCountedCallsOnly) {
  const MEM_RESOURCE mem{};
  auto add = [&] { return _CONFIGMG_Add_Res_Des(nullptr, logConf, ResType_Mem, &mem, sizeof mem, 0); };
  // No descriptor has been added yet, so calls is 0 and the failing range becomes 2 up to but not
  // including 3: the first and third calls pass.
  p.faults().failNth(Site::ResDes, 2);
  EXPECT_EQ(add(), CR_SUCCESS);
  EXPECT_EQ(add(), CR_OUT_OF_MEMORY);
  EXPECT_EQ(add(), CR_SUCCESS);
  EXPECT_EQ(p.faults().calls(Site::ResDes), 3u);
  EXPECT_EQ(p.faults().failed(Site::ResDes), 1u);
}

}  // namespace
}  // namespace qx::sim::win9x::test
