// CONFIGMG: the device-node tree, registry values of nodes, keys, logical and
// allocated configurations, handlers, and the registry kept across boots.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

// Checks the configuration manager through its _CONFIGMG_ services and compares the answers with
// the state that ConfigMg and Registry hold. The fixture puts one PCI board node below the root,
// and the tests hang children, values, configurations and handlers on it. Values are stored under
// the node's id in the registry, so tests can remove a node or start a second Platform and still
// expect the old values. Several tests end by setting a fault for a service and expecting the next
// call to it to fail. The last two tests leave the node tree aside and check the registry's JSON
// form.
constexpr const char* kBoardId = "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_01\\BUS_00&DEV_0A&FUNC_00";

// Members are initialized in the order they are declared, so cm has to stand before board, which
// is created through it. GoogleTest builds a new fixture for each test, so nodes and values of one
// test are not seen by the next.
struct ConfigMgTest : PlatformTest {
  ConfigMg& cm = p.configmg();
  DEVNODE board = cm.createNode(cm.root(), kBoardId);
};

// TriggerLevel goes to the software key and Class to the hardware key, so a lookup with the other
// flag has to miss even though the value exists on the same node.
TEST_F(ConfigMgTest, ReadRegistryValueSemantics) {
  const BYTE four[4] = {0x10, 0x08, 0xAA, 0x55};
  ASSERT_EQ(_CONFIGMG_Write_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, four, 4, CM_REGISTRY_SOFTWARE),
            CR_SUCCESS);
  ASSERT_EQ(_CONFIGMG_Write_Registry_Value(board, nullptr, "Class", REG_SZ, "Ports", 5, CM_REGISTRY_HARDWARE),
            CR_SUCCESS);  // length without the terminator, as some writers pass it

  struct Case {
    const char* name;
    ULONG key;
    DWORD type;
    ULONG bufferLength;
    CONFIGRET result;
    ULONG lengthOut;
    std::vector<BYTE> data;  // expected start of the buffer (0xEE = untouched)
  };
  // Class was written with length 5 but is stored as text plus a zero, so reading it needs 6
  // bytes: a buffer of 6 succeeds, while one of 5 gives CR_BUFFER_SMALL with 6 as the length
  // needed. When the value is absent the length comes back as it was passed, 4 or 8 in these rows.
  const Case cases[] = {
      {"TriggerLevel", CM_REGISTRY_SOFTWARE, REG_BINARY, 4, CR_SUCCESS, 4, {0x10, 0x08, 0xAA, 0x55}},
      {"TriggerLevel", CM_REGISTRY_SOFTWARE, REG_BINARY, 16, CR_SUCCESS, 4, {0x10, 0x08, 0xAA, 0x55, 0xEE}},
      {"TriggerLevel", CM_REGISTRY_SOFTWARE, REG_BINARY, 3, CR_BUFFER_SMALL, 4, {0xEE, 0xEE, 0xEE}},
      {"TriggerLevel", CM_REGISTRY_SOFTWARE, REG_DWORD, 4, CR_WRONG_TYPE, 4, {0xEE}},
      {"TriggerLevel", CM_REGISTRY_HARDWARE, REG_BINARY, 4, CR_NO_SUCH_VALUE, 4, {0xEE}},  // other key
      {"triggerlevel", CM_REGISTRY_SOFTWARE, REG_BINARY, 4, CR_SUCCESS, 4, {0x10}},         // names ignore case
      {"Missing", CM_REGISTRY_HARDWARE, REG_SZ, 8, CR_NO_SUCH_VALUE, 8, {0xEE}},
      {"Class", CM_REGISTRY_HARDWARE, REG_SZ, 8, CR_SUCCESS, 6, {'P', 'o', 'r', 't', 's', 0, 0xEE}},
      {"Class", CM_REGISTRY_HARDWARE, REG_SZ, 6, CR_SUCCESS, 6, {'P', 'o', 'r', 't', 's', 0}},
      {"Class", CM_REGISTRY_HARDWARE, REG_SZ, 5, CR_BUFFER_SMALL, 6, {0xEE}},  // no room for the terminator
  };
  for (const Case& c : cases) {
    BYTE buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    // The length is both input and output: it goes in as the buffer size and comes back as the
    // stored or needed length, so it is set again from the row for each call.
    ULONG len = c.bufferLength;
    EXPECT_EQ(_CONFIGMG_Read_Registry_Value(board, nullptr, c.name, c.type, buf, &len, c.key), c.result) << c.name;
    EXPECT_EQ(len, c.lengthOut) << c.name;
    // Only as many bytes as the row lists are compared. A trailing 0xEE in a row proves that
    // nothing was written behind the data: with the 16-byte buffer, byte 4 must still be 0xEE
    // after a 4-byte value.
    EXPECT_EQ(std::vector<BYTE>(buf, buf + c.data.size()), c.data) << c.name;
  }
}

// The same value is written three times, as 2 bytes, then 4 bytes, then a DWORD, and read after
// each write. A store that kept the old length or the old type would fail at the second or third
// read.
TEST_F(ConfigMgTest, WritesCreateReplaceAndLengthen) {
  const BYTE two[2] = {1, 2}, four[4] = {3, 4, 5, 6};
  BYTE buf[8] = {};
  ULONG len = sizeof buf;
  _CONFIGMG_Write_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, two, 2, CM_REGISTRY_SOFTWARE);
  ASSERT_EQ(_CONFIGMG_Read_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, buf, &len, CM_REGISTRY_SOFTWARE),
            CR_SUCCESS);
  EXPECT_EQ(len, 2u);
  _CONFIGMG_Write_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, four, 4, CM_REGISTRY_SOFTWARE);
  // The read before this left 2 in len. Without the reset the 4-byte value would be refused with
  // CR_BUFFER_SMALL.
  len = sizeof buf;
  _CONFIGMG_Read_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, buf, &len, CM_REGISTRY_SOFTWARE);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 4), (std::vector<BYTE>{3, 4, 5, 6}));
  // The type may change with a write, too.
  const DWORD one = 1;
  // The new value is also 4 bytes long, so the type is the only thing that can make the next read
  // fail.
  _CONFIGMG_Write_Registry_Value(board, nullptr, "TriggerLevel", REG_DWORD, &one, 4, CM_REGISTRY_SOFTWARE);
  len = sizeof buf;
  EXPECT_EQ(_CONFIGMG_Read_Registry_Value(board, nullptr, "TriggerLevel", REG_BINARY, buf, &len, CM_REGISTRY_SOFTWARE),
            CR_WRONG_TYPE);
  // The software key is the class key the node's Driver value names.
  EXPECT_EQ(p.registry().getString(cm.hardwareKey(board), "Driver"), "Unknown\\0000");
  // The board has no Class value in this test, so the first software write handed out the number
  // under Unknown, and the value must lie below that class key.
  EXPECT_TRUE(p.registry().get(std::string(ConfigMg::kClassRoot) + "Unknown\\0000", "TriggerLevel"));
}

// The size service reports the length of the text without its terminator, so a caller has to
// allocate one byte more than it is told.
TEST_F(ConfigMgTest, KeyNamesAndSizes) {
  ULONG size = 0;
  ASSERT_EQ(_CONFIGMG_Get_DevNode_Key_Size(&size, board, nullptr, 0), CR_SUCCESS);
  const std::string want = std::string("Enum\\") + kBoardId;
  EXPECT_EQ(size, want.size());
  // The filler is not zero, so the string built from the buffer below ends in the right place only
  // if the service wrote the terminator itself.
  std::vector<char> buf(size + 1, 'x');
  EXPECT_EQ(_CONFIGMG_Get_DevNode_Key(board, nullptr, buf.data(), size, 0), CR_BUFFER_SMALL);  // no room for the zero
  ASSERT_EQ(_CONFIGMG_Get_DevNode_Key(board, nullptr, buf.data(), size + 1, 0), CR_SUCCESS);
  EXPECT_EQ(std::string(buf.data()), want);

  p.faults().set(Service::GetDevNodeKeySize);
  // Only failure is required here, not a certain code, so a driver that tests for one particular
  // error is not covered by this check.
  EXPECT_NE(_CONFIGMG_Get_DevNode_Key_Size(&size, board, nullptr, 0), CR_SUCCESS);
  p.faults().set(Service::GetDevNodeKey);
  EXPECT_NE(_CONFIGMG_Get_DevNode_Key(board, nullptr, buf.data(), size + 1, 0), CR_SUCCESS);
}

// Builds root, board and the two children a and b, then walks down, sideways and up. The ends of
// the tree, which are the parent of the root, the sibling of the last child and the child of a
// leaf, answer CR_NO_SUCH_DEVNODE.
TEST_F(ConfigMgTest, TreeWalkAndLocate) {
  DEVNODE a, b, out;
  ASSERT_EQ(_CONFIGMG_Create_DevNode(&a, "PCI20\\*PNP0501\\000A0000", board, 0), CR_SUCCESS);
  ASSERT_EQ(_CONFIGMG_Create_DevNode(&b, "PCI20\\*PNP0501\\000A0001", board, 0), CR_SUCCESS);
  DEVNODE root;
  // A null device id asks for the root of the tree.
  ASSERT_EQ(_CONFIGMG_Locate_DevNode(&root, nullptr, 0), CR_SUCCESS);
  EXPECT_EQ(root, cm.root());
  EXPECT_EQ(_CONFIGMG_Get_Parent(&out, root, 0), CR_NO_SUCH_DEVNODE);
  ASSERT_EQ(_CONFIGMG_Get_Child(&out, root, 0), CR_SUCCESS);
  EXPECT_EQ(out, board);
  ASSERT_EQ(_CONFIGMG_Get_Child(&out, board, 0), CR_SUCCESS);
  // The first child is the one created first, and b follows as its sibling, so enumeration order
  // is creation order.
  EXPECT_EQ(out, a);
  ASSERT_EQ(_CONFIGMG_Get_Sibling(&out, a, 0), CR_SUCCESS);
  EXPECT_EQ(out, b);
  EXPECT_EQ(_CONFIGMG_Get_Sibling(&out, b, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(_CONFIGMG_Get_Child(&out, b, 0), CR_NO_SUCH_DEVNODE);
  ASSERT_EQ(_CONFIGMG_Get_Parent(&out, b, 0), CR_SUCCESS);
  EXPECT_EQ(out, board);
  ASSERT_EQ(_CONFIGMG_Locate_DevNode(&out, "pci20\\*pnp0501\\000a0001", 0), CR_SUCCESS);
  EXPECT_EQ(out, b);
  EXPECT_EQ(_CONFIGMG_Locate_DevNode(&out, "PCI20\\*PNP0501\\000A0002", 0), CR_NO_SUCH_DEVNODE);

  p.faults().set(Service::GetParent);
  EXPECT_NE(_CONFIGMG_Get_Parent(&out, b, 0), CR_SUCCESS);
}

// Follows one round of enumeration: the marks of a and b are cleared, a is announced again and so
// marked, and the removal then takes b alone.
TEST_F(ConfigMgTest, MarksDecideWhichChildrenAreRemoved) {
  DEVNODE a, b, again;
  _CONFIGMG_Create_DevNode(&a, "CHILD\\A", board, 0);
  _CONFIGMG_Create_DevNode(&b, "CHILD\\B", board, 0);
  // The length 4 leaves out the terminator, and the flags are the same 0 as in the read further
  // down, so both calls reach the same key.
  _CONFIGMG_Write_Registry_Value(b, nullptr, "PortName", REG_SZ, "COM3", 4, 0);
  std::vector<DEVNODE> removed;
  cm.onRemove([&](DEVNODE n) { removed.push_back(n); });

  ASSERT_EQ(_CONFIGMG_Reset_Children_Marks(board, 0), CR_SUCCESS);
  EXPECT_FALSE(cm.marked(a));
  // The id differs from the first one in case only. The call still hands out the existing node
  // along with its CR_ALREADY_SUCH_DEVNODE answer, so a caller can go on using the handle.
  ASSERT_EQ(_CONFIGMG_Create_DevNode(&again, "child\\a", board, 0), CR_ALREADY_SUCH_DEVNODE);
  EXPECT_EQ(again, a);
  ASSERT_EQ(_CONFIGMG_Remove_Unmarked_Children(board, 0), CR_SUCCESS);
  EXPECT_EQ(removed, std::vector<DEVNODE>{b});
  EXPECT_EQ(cm.children(board), std::vector<DEVNODE>{a});
  // A handle whose node was removed is answered with CR_INVALID_DEVNODE, unlike a valid node that
  // merely has no parent, which gives CR_NO_SUCH_DEVNODE.
  EXPECT_EQ(_CONFIGMG_Get_Parent(&again, b, 0), CR_INVALID_DEVNODE);

  // Created again, the node finds its values: they belong to its key.
  ASSERT_EQ(_CONFIGMG_Create_DevNode(&b, "CHILD\\B", board, 0), CR_SUCCESS);
  char name[16] = {};
  ULONG len = sizeof name;
  EXPECT_EQ(_CONFIGMG_Read_Registry_Value(b, nullptr, "PortName", REG_SZ, name, &len, 0), CR_SUCCESS);
  EXPECT_STREQ(name, "COM3");

  p.faults().set(Service::CreateDevNode);
  EXPECT_EQ(_CONFIGMG_Create_DevNode(&again, "CHILD\\C", board, 0), CR_OUT_OF_MEMORY);
  // Announcing a node that exists still works after the failed creation, which shows that the
  // failure left the tree usable.
  EXPECT_EQ(_CONFIGMG_Create_DevNode(&again, "CHILD\\A", board, 0), CR_ALREADY_SUCH_DEVNODE);
}

// Describes one memory range and one interrupt as a basic configuration, turns it into the
// allocated one and reads that back through the service.
TEST_F(ConfigMgTest, BasicConfigurationBecomesTheAllocatedOne) {
  DEVNODE child;
  _CONFIGMG_Create_DevNode(&child, "CHILD\\03", board, 0);
  LOG_CONF lc;
  ASSERT_EQ(_CONFIGMG_Add_Empty_Log_Conf(&lc, child, LCPRI_NORMAL, BASIC_LOG_CONF), CR_SUCCESS);
  MEM_RESOURCE mem{};
  mem.MEM_Header = {1, sizeof(MEM_RANGE), 0xFEB00000, 0xFEB007FF, 0, 0};
  // The range is 0x800 bytes long and may lie between 0xFEB00000 and 0xFEB007FF, which leaves
  // exactly one place for it: 0xFEB00000 + 0x800 - 1 = 0xFEB007FF. Allocation takes the minimum as
  // base and the byte count as length, hence the values expected in dMemBase and dMemLength.
  mem.MEM_Data[0] = {0xFFFFF800, 0x800, 0xFEB00000, 0xFEB007FF, 0, 0};
  IRQ_DES irq{fIRQD_Share | fIRQD_Level, 10, 1 << 10, 0};
  // The handle of the new descriptor is optional, so null is passed where it is not wanted.
  ASSERT_EQ(_CONFIGMG_Add_Res_Des(nullptr, lc, ResType_Mem, &mem, sizeof mem, 0), CR_SUCCESS);
  ASSERT_EQ(_CONFIGMG_Add_Res_Des(nullptr, lc, ResType_IRQ, &irq, sizeof irq, 0), CR_SUCCESS);
  // Handles are counted up from 0x4C430001, so 0xBAD cannot belong to a log conf.
  EXPECT_EQ(_CONFIGMG_Add_Res_Des(nullptr, 0xBAD, ResType_IRQ, &irq, sizeof irq, 0), CR_INVALID_LOG_CONF);
  ASSERT_EQ(cm.logConfs(child).size(), 1u);
  EXPECT_EQ(cm.logConfs(child)[0].resources.size(), 2u);
  EXPECT_EQ(cm.logConfs(child)[0].priority, static_cast<PRIORITY>(LCPRI_NORMAL));

  CMCONFIG cfg;
  // Adding a configuration only describes what the device can use. The service has nothing to
  // report until allocateFromBasic has filled in the node's allocated configuration.
  EXPECT_NE(_CONFIGMG_Get_Alloc_Log_Conf(&cfg, child, 0), CR_SUCCESS);  // nothing allocated yet
  ASSERT_TRUE(cm.allocateFromBasic(child));
  ASSERT_EQ(_CONFIGMG_Get_Alloc_Log_Conf(&cfg, child, 0), CR_SUCCESS);
  EXPECT_EQ(cfg.wNumMemWindows, 1);
  EXPECT_EQ(cfg.dMemBase[0], 0xFEB00000u);
  EXPECT_EQ(cfg.dMemLength[0], 0x800u);
  EXPECT_EQ(cfg.wNumIRQs, 1);
  EXPECT_EQ(cfg.bIRQRegisters[0], 10);

  p.faults().set(Service::GetAllocLogConf);
  EXPECT_NE(_CONFIGMG_Get_Alloc_Log_Conf(&cfg, child, 0), CR_SUCCESS);
  p.faults().set(Service::AddEmptyLogConf);
  EXPECT_EQ(_CONFIGMG_Add_Empty_Log_Conf(&lc, child, LCPRI_NORMAL, 0), CR_OUT_OF_MEMORY);
  p.faults().set(Service::AddResDes);
  // The handle is fetched from the node again, so this check does not depend on what the failed
  // call above left in lc.
  EXPECT_EQ(_CONFIGMG_Add_Res_Des(nullptr, cm.logConfs(child)[0].handle, ResType_IRQ, &irq, 8, 0), CR_OUT_OF_MEMORY);
}

// Each call becomes one row of numbers whose first entry tells who was called: 0 for the
// enumerator, 1 for the device driver, 2 for the arbitrator. Keeping them in one list lets the
// test check the order between handlers as well.
struct HandlerLog {
  std::vector<std::vector<DWORD>> calls;
};
// The handlers are registered as plain function pointers and cannot capture the log, so they reach
// it through this pointer, which must be set before one of them runs.
HandlerLog* hlog;

TEST_F(ConfigMgTest, RegisteredHandlersAreCalledAfterwards) {
  HandlerLog log;
  hlog = &log;
  // The unary plus turns the captureless lambda into an ordinary function pointer, so adding a
  // capture would stop it from compiling.
  auto enumerator = +[](CONFIGFUNC f, SUBCONFIGFUNC s, DEVNODE on, DEVNODE about, ULONG flags) -> CONFIGRET {
    hlog->calls.push_back({0, f, s, on, about, flags});
    // Answering CR_DEFAULT to anything but CONFIG_ENUMERATE makes its reply to CONFIG_SETUP differ
    // from the driver's CR_SUCCESS, so the result of setup shows whose answer was returned.
    return f == CONFIG_ENUMERATE ? CR_SUCCESS : CR_DEFAULT;
  };
  auto driver = +[](CONFIGFUNC f, SUBCONFIGFUNC, DEVNODE n, ULONG ref, ULONG) -> CONFIGRET {
    hlog->calls.push_back({1, f, n, ref});
    return CR_SUCCESS;
  };
  auto arbitrator = +[](ARBFUNC f, ULONG, DEVNODE n, NODELIST_HEADER) -> CONFIGRET {
    hlog->calls.push_back({2, f, n});
    return CR_SUCCESS;
  };
  EXPECT_EQ(cm.enumerate(board), CR_DEFAULT);  // nothing registered yet
  ASSERT_EQ(_CONFIGMG_Register_Enumerator(board, enumerator, CM_REGISTER_ENUMERATOR_HARDWARE), CR_SUCCESS);
  // A driver may register without a handler. The node still counts as having a driver and keeps
  // the flags, as the checks below show.
  ASSERT_EQ(_CONFIGMG_Register_Device_Driver(board, nullptr, 0, CM_REGISTER_DEVICE_DRIVER_REMOVABLE), CR_SUCCESS);
  REGISTERID id = 0;
  ASSERT_EQ(_CONFIGMG_Register_Arbitrator(&id, ResType_Mem, arbitrator, 0, board, 0), CR_SUCCESS);
  REGISTERID again = 0;
  // Registering the same arbitrator again gives back the same id and raises the count to 2 instead
  // of adding a second entry.
  ASSERT_EQ(_CONFIGMG_Register_Arbitrator(&again, ResType_Mem, arbitrator, 0, board, 0), CR_SUCCESS);
  EXPECT_EQ(again, id);
  ASSERT_EQ(cm.arbitrators(board).size(), 1u);
  EXPECT_EQ(cm.arbitrators(board)[0].registrations, 2u);
  EXPECT_TRUE(cm.hasDeviceDriver(board));
  EXPECT_EQ(cm.deviceDriverFlags(board), static_cast<ULONG>(CM_REGISTER_DEVICE_DRIVER_REMOVABLE));

  DEVNODE child = cm.createNode(board, "CHILD\\00");
  ASSERT_EQ(_CONFIGMG_Register_Device_Driver(child, driver, 77, 0), CR_SUCCESS);
  EXPECT_EQ(cm.enumerate(board), CR_SUCCESS);
  EXPECT_EQ(cm.setup(child), CR_DEFAULT);
  EXPECT_EQ(cm.callArbitrator(id, 3, child), CR_SUCCESS);
  // The enumerate call gives the first row. The setup call gives two, first the board's enumerator
  // asked about the child, then the child's own driver with its reference data 77. The arbitrator
  // comes last with function 3.
  EXPECT_EQ(log.calls, (std::vector<std::vector<DWORD>>{{0, CONFIG_ENUMERATE, 0, board, board, 0},
                                                       {0, CONFIG_SETUP, 0, board, child, 0},
                                                       {1, CONFIG_SETUP, child, 77},
                                                       {2, 3, child}}));

  p.faults().set(Service::RegisterEnumerator);
  EXPECT_NE(_CONFIGMG_Register_Enumerator(board, enumerator, 0), CR_SUCCESS);
  p.faults().set(Service::RegisterDeviceDriver);
  EXPECT_NE(_CONFIGMG_Register_Device_Driver(board, nullptr, 0, 0), CR_SUCCESS);
}

TEST_F(ConfigMgTest, RegistrySurvivesASaveAndALaterBoot) {
  DEVNODE child = cm.createNode(board, "PCI20\\*PNP0501\\000A0002");
  // The class has to be written before the first software value, because the software key is
  // handed out under the class the node has at that moment.
  _CONFIGMG_Write_Registry_Value(child, nullptr, "Class", REG_SZ, "Ports", 6, 0);
  _CONFIGMG_Write_Registry_Value(child, nullptr, "PortName", REG_SZ, "COM4", 4, 0);
  const BYTE trigger[4] = {0x10, 0x08, 0, 0};
  _CONFIGMG_Write_Registry_Value(child, nullptr, "TriggerLevel", REG_BINARY, trigger, 4, CM_REGISTRY_SOFTWARE);
  const DWORD d = 0x12345678;
  p.registry().set("Config\\Test", "Number", REG_DWORD, &d, 4);
  // The process id in the name keeps test processes that run side by side from using the same
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("qx-registry-" + std::to_string(::getpid()) + ".json");
  p.registry().save(path.string());

  Platform later;
  // The service functions take no platform argument, so the second machine has to be made the
  // current one before the calls below can reach it.
  CurrentPlatform use(later);
  later.registry().load(path.string());
  std::filesystem::remove(path);
  // Compared before the second machine creates a node, so that the equality rests on the saved
  // file alone.
  EXPECT_EQ(later.registry().keys(), p.registry().keys());
  DEVNODE b2 = later.configmg().createNode(later.configmg().root(), kBoardId);
  DEVNODE c2;
  ASSERT_EQ(_CONFIGMG_Create_DevNode(&c2, "PCI20\\*PNP0501\\000A0002", b2, 0), CR_SUCCESS);
  char name[16] = {};
  ULONG len = sizeof name;
  ASSERT_EQ(_CONFIGMG_Read_Registry_Value(c2, nullptr, "PortName", REG_SZ, name, &len, 0), CR_SUCCESS);
  EXPECT_STREQ(name, "COM4");
  BYTE t[4] = {};
  len = 4;
  // This read depends on two stored things: the Driver value in the child's hardware key, which
  // leads to the software key, and the trigger value itself.
  ASSERT_EQ(_CONFIGMG_Read_Registry_Value(c2, nullptr, "TriggerLevel", REG_BINARY, t, &len, CM_REGISTRY_SOFTWARE),
            CR_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(t, t + 4), std::vector<BYTE>(trigger, trigger + 4));
  EXPECT_EQ(later.registry().get("config\\test", "number"), p.registry().get("Config\\Test", "Number"));
}

// Text from an 8-bit INF file is no UTF-8, which JSON strings cannot hold: such
// a value is saved as its bytes and read back unchanged, and UTF-8 stays text.
TEST_F(ConfigMgTest, RegistryTextInAn8BitCodePageSurvivesASave) {
  const char latin1[] = "Port s\xE9rie";  // "série" in Latin-1, with its zero
  const char utf8[] = "Port s\xC3\xA9rie";
  p.registry().set("Enum\\X", "DeviceDesc", REG_SZ, latin1, sizeof latin1);
  p.registry().set("Enum\\X", "Mfg", REG_SZ, utf8, sizeof utf8);
  std::string text;
  ASSERT_NO_THROW(text = p.registry().toJson());
  EXPECT_NE(text.find("Port s\xC3\xA9rie"), std::string::npos) << text;
  std::string why;
  Registry other;
  ASSERT_TRUE(other.tryFromJson(text, why)) << why;
  EXPECT_EQ(other.get("Enum\\X", "DeviceDesc"), p.registry().get("Enum\\X", "DeviceDesc"));
  EXPECT_EQ(other.get("Enum\\X", "Mfg"), p.registry().get("Enum\\X", "Mfg"));
  EXPECT_EQ(other.toJson(), text);
}

// A registry file that is no registry is refused with the reason, and the
// store keeps what it held: a half-read file must not stand for the registry.
TEST_F(ConfigMgTest, RegistryTextThatIsNoRegistryLeavesTheStore) {
  const DWORD d = 7;
  p.registry().set("Config\\Keep", "Number", REG_DWORD, &d, 4);
  const std::string good = p.registry().toJson();
  // In the fifth text key A is well formed and the fault comes later, in key B, so a loader that
  // stored keys while it parsed would leave A behind. "ABC" has an odd number of digits, and "0G"
  // has a character that is not hexadecimal.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"{not json", "it is not JSON"},
      {"[]", "it has no \"keys\" list"},
      {"{\"keys\": 5}", "it has no \"keys\" list"},
      {"{\"keys\": [{\"values\": []}]}", "it is not a registry"},
      {"{\"keys\": [{\"name\": \"A\", \"values\": []}, {\"name\": \"B\", \"values\": [{\"name\": \"V\", \"type\": 3, \"hex\": \"ABC\"}]}]}",
       "value 'V' of key 'B': \"hex\" is not pairs of hexadecimal digits"},
      {"{\"keys\": [{\"name\": \"B\", \"values\": [{\"name\": \"V\", \"type\": 3, \"hex\": \"0G\"}]}]}",
       "value 'V' of key 'B': \"hex\" is not pairs of hexadecimal digits"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(p.registry().tryFromJson(c.text, why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    // Comparing the whole JSON text catches added keys as well as lost ones.
    EXPECT_EQ(p.registry().toJson(), good) << c.text;
  }
  std::string why;
  Registry other;
  ASSERT_TRUE(other.tryFromJson(good, why)) << why;
  EXPECT_EQ(other.toJson(), good);
}

}  // namespace
}  // namespace qx::sim::win9x::test
