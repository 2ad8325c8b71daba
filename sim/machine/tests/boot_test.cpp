// The PnP boot from PCI board to COM port, on the package's own INF files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "sim/board/model_choices.h"
#include "sim/board/registers.h"
#include "sim/machine/machine.h"
#include "sim/machine/report.h"

namespace qx::sim {
namespace {

const std::filesystem::path kInfDir = QX_INF_DIR;

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("qx-boot-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Expected {
  const char* port;
  const char* deviceId;
  const char* board;
  std::uint32_t base;
  std::uint32_t length;
};

const Expected kStandardPorts[] = {
    {"COM3", "PCI20\\*PNP0501\\000A0000", "pci0", 0xFEBFF000, 0x200},
    {"COM4", "PCI20\\*PNP0501\\000A0001", "pci0", 0xFEBFF000, 0x400},
    {"COM5", "PCI20\\*PNP0501\\000A0002", "pci0", 0xFEBFF000, 0x600},
    {"COM6", "PCI20\\*PNP0501\\000A0003", "pci0", 0xFEBFF000, 0x800},
    {"COM7", "PCI20\\*PNP0501\\01000000", "pcie0", 0xFEAFF800, 0x200},
    {"COM8", "PCI20\\*PNP0501\\01000001", "pcie0", 0xFEAFF800, 0x400},
};

// probed: the listing tried to open each port.
void ExpectStandardPorts(const std::vector<PortInfo>& ports, bool probed = true) {
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports[0].portName, "COM1");
  EXPECT_EQ(ports[0].board, "mainboard");
  EXPECT_EQ(ports[0].ioBase, 0x3F8);
  EXPECT_EQ(ports[0].irq, 4);
  EXPECT_FALSE(ports[0].announced);
  EXPECT_EQ(ports[1].portName, "COM2");
  EXPECT_EQ(ports[1].irq, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    const Expected& e = kStandardPorts[i];
    const PortInfo& p = ports[i + 2];
    EXPECT_EQ(p.portName, e.port);
    EXPECT_EQ(p.deviceId, e.deviceId) << e.port;
    EXPECT_EQ(p.board, e.board) << e.port;
    EXPECT_EQ(p.memBase, e.base) << e.port;
    EXPECT_EQ(p.memLength, e.length) << e.port;
    EXPECT_EQ(p.irq, 11) << e.port;
    EXPECT_EQ(p.friendlyName, std::string("PCI2x/PE2x Com Port(") + e.port + ")");
    EXPECT_EQ(p.portDriver, "Qxserial.vxd");
    EXPECT_TRUE(p.announced) << e.port;
    EXPECT_EQ(p.openable, probed) << e.port;
  }
}

TEST(Boot, TwoLegacyPortsAFourPortAndATwoPortBoardOnOneInterruptGiveCom3ToCom8) {
  Machine m(MachineDescription::standard(kInfDir));
  m.boot();
  ExpectStandardPorts(m.ports());

  // Both boards share IRQ 11.
  EXPECT_EQ(m.board(0).pci().irq, 11);
  EXPECT_EQ(m.board(1).pci().irq, 11);

  // The boards were bound by Qxpci.inf to the enumerator, the children by
  // Qxser.inf to VCOMM with the port driver.
  const auto& records = m.bootRecords();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].deviceId, "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_01\\BUS_00&DEV_0A&FUNC_00");
  EXPECT_EQ(records[0].inf.substr(0, 10), "Qxpci.inf:");
  EXPECT_EQ(records[0].deviceLoader, "Qxmf.vxd");
  EXPECT_EQ(records[0].result, "started");
  EXPECT_EQ(records[1].inf.substr(0, 10), "Qxser.inf:");
  EXPECT_EQ(records[1].deviceLoader, "*vcomm");
  EXPECT_EQ(records[1].result, "started as COM3");
  EXPECT_EQ(records[5].deviceId, "PCI\\VEN_13A8&DEV_0152&SUBSYS_60027C3A&REV_01\\BUS_01&DEV_00&FUNC_00");
  EXPECT_EQ(records[7].result, "started as COM8");

  // What the drivers left in the registry: the enumerator's values on the child,
  // the port driver's on both keys, the installation data's in the driver key.
  DEVNODE child = *m.configmg().find("PCI20\\*PNP0501\\000A0000");
  const std::string hw = m.configmg().hardwareKey(child);
  EXPECT_EQ(m.registry().getString(hw, "Class"), "Ports");
  EXPECT_EQ(m.registry().getString(hw, "DeviceDesc"), "QVX-PCI2x/PE2x Serial Com Port");
  EXPECT_EQ(m.registry().getString(hw, "MF"), "Device0");
  EXPECT_EQ(m.registry().getString(hw, "HWRevision"), "QVX-PCI20");
  const std::string sw = *m.configmg().softwareKey(child, false);
  EXPECT_EQ(m.registry().getString(sw, "PortDriver"), "Qxserial.vxd");
  EXPECT_EQ(m.registry().get(sw, "TriggerLevel")->data, (std::vector<std::uint8_t>{0x10, 0x08, 0x00, 0x00}));
  DEVNODE board = *m.boardNode(0);
  EXPECT_EQ(m.registry().getString(*m.configmg().softwareKey(board, false), "DevLoader"), "Qxmf.vxd");
  EXPECT_EQ(m.registry().getString(m.configmg().hardwareKey(board), "Class"), "MultiFunction");
}

TEST(Boot, ARestartFromTheSavedRegistryKeepsTheNumbers) {
  TempDir dir;
  MachineDescription first = MachineDescription::standard(kInfDir);
  first.registryFile = dir.path() / "registry.json";
  {
    Machine m(first);
    m.boot();
    ExpectStandardPorts(m.ports(false), false);
  }  // shut down: the registry is saved
  ASSERT_TRUE(std::filesystem::exists(*first.registryFile));

  // The boards now sit the other way round on the bus scan; from a fresh registry
  // the two-port board would take COM3 and COM4.
  MachineDescription second = first;
  std::swap(second.boards[0], second.boards[1]);
  {
    Machine fresh(MachineDescription{second.legacyPorts, second.boards, kInfDir, std::nullopt, {}});
    fresh.boot();
    EXPECT_EQ(fresh.ports(false)[2].portName, "COM3");
    EXPECT_EQ(fresh.ports(false)[2].board, "pcie0");
  }
  Machine m(second);
  m.boot();
  ExpectStandardPorts(m.ports());
  // Nothing was numbered again: the two-port board, set up first in this boot,
  // keeps the MF of the first boot's assignment (a new number would give Device0).
  DEVNODE child = *m.configmg().find("PCI20\\*PNP0501\\01000000");
  EXPECT_EQ(m.registry().getString(m.configmg().hardwareKey(child), "MF"), "Device1");
}

TEST(Boot, RemovingABoardAndBootingAgainRemovesItsChildren) {
  TempDir dir;
  MachineDescription both = MachineDescription::standard(kInfDir);
  both.registryFile = dir.path() / "registry.json";
  {
    Machine m(both);
    m.boot();
  }
  MachineDescription without = both;
  without.boards.erase(without.boards.begin());  // the four-port board is taken out
  {
    Machine m(without);
    m.boot();
    std::vector<std::string> names;
    for (const PortInfo& p : m.ports(false)) names.push_back(p.portName);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM7", "COM8"}));
    EXPECT_FALSE(m.configmg().find("PCI20\\*PNP0501\\000A0000"));
    EXPECT_FALSE(m.configmg().find("PCI20\\*PNP0501\\000A0003"));
  }
  // Its numbers are free again for a board that is new to the machine.
  MachineDescription another = without;
  BoardSlot slot;
  slot.board = {BoardModel::XR17C152, 0x60017C3A, 0x00, 10, "pci1"};
  slot.bus = 0;
  slot.device = 0x0C;
  slot.base = 0xFEBFE000;
  another.boards.push_back(slot);
  {
    Machine m(another);
    m.boot();
    std::vector<std::string> names;
    for (const PortInfo& p : m.ports(false)) names.push_back(p.portName + "@" + p.board);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1@mainboard", "COM2@mainboard", "COM3@pci1", "COM4@pci1",
                                               "COM7@pcie0", "COM8@pcie0"}));
  }
  // The first board comes back: its children find COM3 and COM4 taken by the
  // new board's and are numbered again; nothing else moves, no name is doubled.
  MachineDescription all = another;
  all.boards.insert(all.boards.begin(), both.boards.front());
  Machine m(all);
  m.boot();
  std::vector<std::string> names;
  for (const PortInfo& p : m.ports(false)) names.push_back(p.portName + "@" + p.board);
  EXPECT_EQ(names, (std::vector<std::string>{"COM1@mainboard", "COM2@mainboard", "COM3@pci1", "COM4@pci1",
                                             "COM5@pci0", "COM6@pci0", "COM7@pcie0", "COM8@pcie0",
                                             "COM9@pci0", "COM10@pci0"}));
}

// The driver's two register calls reach a booted board's channel registers
// and its global block; once the board is pulled, both read as the floating
// bus and take no writes, and every access is still counted in the window.
TEST(RegisterAccess, APulledBoardReadsAsTheFloatingBusAtEveryRegister) {
  Machine m(MachineDescription::standard(kInfDir));
  m.boot();
  win9x::CurrentPlatform current(m.platform());
  const std::uint32_t phys = m.boardBase(0);
  const DWORD regs = _MapPhysToLinear(phys, m.board(0).pci().barLength, 0);
  ASSERT_NE(regs, 0u);
  const win9x::AccessCount before = m.platform().mmio().windowAccesses(phys);
  const DWORD spr1 = regs + xr::kChannelStride + xr::SPR;
  _Reg_Write_Byte(spr1, 0x5A);
  EXPECT_EQ(_Reg_Read_Byte(spr1), 0x5A);
  EXPECT_EQ(_Reg_Read_Byte(regs + xr::DVID), choice::kDvid154);
  const std::uint64_t channelReads = m.board(0).channel(1).counters().registerReads;
  m.board(0).remove();
  EXPECT_EQ(_Reg_Read_Byte(spr1), 0xFF);
  _Reg_Write_Byte(spr1, 0x33);
  EXPECT_EQ(_Reg_Read_Byte(spr1), 0xFF);
  EXPECT_EQ(_Reg_Read_Byte(regs + xr::DVID), 0xFF);
  EXPECT_EQ(m.board(0).channel(1).counters().registerReads, channelReads);
  const win9x::AccessCount after = m.platform().mmio().windowAccesses(phys);
  EXPECT_EQ(after.reads - before.reads, 5u);
  EXPECT_EQ(after.writes - before.writes, 2u);
}

void CopyInf(const std::filesystem::path& to, const char* name) {
  std::filesystem::copy_file(kInfDir / name, to / name);
}

TEST(Boot, WithoutTheBoardsInfNoEnumeratorLoadsAndNoPortAppears) {
  TempDir dir;
  CopyInf(dir.path(), "Qxser.inf");
  MachineDescription d = MachineDescription::standard(dir.path());
  Machine m(d);
  m.boot();
  EXPECT_EQ(m.ports().size(), 2u);  // the legacy ports only
  EXPECT_EQ(m.bootRecords()[0].result, "no driver in the installation data");
  EXPECT_TRUE(m.configmg().children(*m.boardNode(0)).empty());
}

TEST(Boot, ABoardOfAnotherSubsystemIsNotBound) {
  MachineDescription d = MachineDescription::standard(kInfDir);
  d.boards[0].board.subsystemId = 0x12345678;
  Machine m(d);
  m.boot();
  EXPECT_EQ(m.bootRecords()[0].result, "no driver in the installation data");
  EXPECT_EQ(m.ports(false).size(), 4u);  // COM1, COM2 and the two-port board
  EXPECT_EQ(m.ports(false)[2].portName, "COM3");
}

TEST(Boot, TheDeviceLoaderIsTheFileTheInfNames) {
  TempDir dir;
  CopyInf(dir.path(), "Qxser.inf");
  std::ifstream in(kInfDir / "Qxpci.inf", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "HKR,,DevLoader,,Qxmf.vxd";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "HKR,,DevLoader,,Other.vxd");
  std::ofstream(dir.path() / "Qxpci.inf", std::ios::binary) << text;

  Machine m(MachineDescription::standard(dir.path()));
  m.boot();
  EXPECT_EQ(m.bootRecords()[0].deviceLoader, "Other.vxd");
  EXPECT_EQ(m.bootRecords()[0].result, "cannot load Other.vxd: no such file in the system directory");
  EXPECT_EQ(m.ports().size(), 2u);
}

TEST(Boot, BrokenInstallationDataStopsTheBootNamingFileAndLine) {
  TempDir dir;
  CopyInf(dir.path(), "Qxser.inf");
  std::ofstream(dir.path() / "Qxpci.inf", std::ios::binary) << "[Version]\r\nSignature=\"$CHICAGO$\r\n";
  Machine m(MachineDescription::standard(dir.path()));
  try {
    m.boot();
    FAIL() << "booted";
  } catch (const InfError& e) {
    EXPECT_EQ(std::string(e.what()), "Qxpci.inf:2: unterminated quoted string");
  }
}

// The children's ranges lie inside the board's own window: without the arbitrator
// the enumerator registers on the board, the machine refuses them.
TEST(Boot, WithoutTheBoardsArbitratorTheChildrenGetNoResources) {
  Machine m(MachineDescription::standard(kInfDir));
  m.platform().faults().set(win9x::Service::RegisterArbitrator);
  m.boot();
  EXPECT_EQ(m.ports().size(), 2u);
  ASSERT_EQ(m.bootRecords().size(), 8u);
  EXPECT_NE(m.bootRecords()[1].result.find("overlaps"), std::string::npos) << m.bootRecords()[1].result;
  EXPECT_FALSE(m.configmg().allocConfig(*m.configmg().find("PCI20\\*PNP0501\\000A0000")));
}

TEST(Boot, PortsAsATableAndAsJson) {
  Machine m(MachineDescription::standard(kInfDir));
  m.boot();
  const auto ports = m.ports();
  const std::string table = FormatPortsTable(ports);
  EXPECT_EQ(table.substr(0, 4), "PORT");
  EXPECT_NE(table.find("COM5  PCI20\\*PNP0501\\000A0002  pci0"), std::string::npos) << table;
  // The COM5 line holds its fields in the order of the header.
  std::string line = table.substr(table.find("\nCOM5") + 1);
  line = line.substr(0, line.find('\n'));
  std::size_t at = 0;
  for (const char* field : {"COM5", "PCI20\\*PNP0501\\000A0002", "pci0", "0xFEBFF000-0xFEBFF5FF", "11",
                            "PCI2x/PE2x Com Port(COM5)", "yes", "yes"}) {
    at = line.find(field, at);
    ASSERT_NE(at, std::string::npos) << field << " in " << line;
    at += std::string(field).size();
  }
  EXPECT_NE(table.find("io 0x3F8"), std::string::npos) << table;

  auto json = nlohmann::json::parse(FormatPortsJson(ports));
  ASSERT_EQ(json["ports"].size(), 8u);
  const auto& com8 = json["ports"][7];
  EXPECT_EQ(com8["port"], "COM8");
  EXPECT_EQ(com8["deviceId"], "PCI20\\*PNP0501\\01000001");
  EXPECT_EQ(com8["memory"]["base"], "0xFEAFF800");
  EXPECT_EQ(com8["memory"]["end"], "0xFEAFFBFF");
  EXPECT_EQ(com8["memory"]["length"], 1024);
  EXPECT_EQ(com8["irq"], 11);
  EXPECT_EQ(com8["friendlyName"], "PCI2x/PE2x Com Port(COM8)");
  EXPECT_EQ(com8["announced"], true);
  EXPECT_EQ(com8["openable"], true);
  EXPECT_TRUE(json["ports"][0]["memory"].is_null());
  EXPECT_EQ(json["ports"][0]["ioBase"], "0x3F8");
  EXPECT_EQ(json["ports"][0]["announced"], false);
}

// Boards without a fixed address get windows of their own, aligned to their size.
TEST(Boot, WindowsWithoutAFixedAddressArePlacedByThePciBios) {
  MachineDescription d = MachineDescription::standard(kInfDir);
  d.boards[0].base = 0;
  d.boards[1].base = 0;
  Machine m(d);
  EXPECT_EQ(m.boardBase(0), 0xFEBFF800u);
  EXPECT_EQ(m.boardBase(1), 0xFEBFF400u);
  m.boot();
  const auto ports = m.ports(false);
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports[2].memBase, 0xFEBFF800u);
  EXPECT_EQ(ports[7].memBase, 0xFEBFF400u);
  EXPECT_EQ(ports[7].memLength, 0x400u);
  EXPECT_TRUE(ports[7].announced);
  EXPECT_FALSE(ports[7].openable);  // not tried
}

}  // namespace
}  // namespace qx::sim
