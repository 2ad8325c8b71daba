#include "sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "mf/mf.h"
#include "serial/driver.h"

namespace qx::sim {

// A driver file the machine's system directory holds: the descriptor block the
// loader finds in it, and what loading a fresh copy of the file means for the
// driver's module variables (they start as the file has them).
struct VxdImage {
  const char* file;
  VxD_Desc_Block* ddb;
  void (*freshImage)();
};

namespace {

void FreshQxmf() { MfComCounter = 0; }

void FreshQxserial() {
  SysVM = 0;
  PortList = 0;
  IrqList = 0;
  ReadTimerHandle = 0;
}

const VxdImage kSystemFiles[] = {
    {"Qxmf.vxd", &QXMF_DDB, FreshQxmf},
    {"Qxserial.vxd", &QXSERIAL_DDB, FreshQxserial},
};

// Arbitrator functions of the configuration manager.
enum : ARBFUNC { ARB_TEST_ALLOC = 0, ARB_SET_ALLOC = 2 };

constexpr const char* kMainboardId = "BIOS\\*PNP0C01\\0";
constexpr const char* kPciBusId = "ROOT\\*PNP0A03\\0000";
constexpr const char* kVcommLoader = "*vcomm";
constexpr std::uint32_t kPciWindowTop = 0xFEC00000;

DWORD Control(const VxdImage& image, DWORD msg, DWORD ebx = 0, DWORD edx = 0, DWORD* eax = nullptr) {
  DWORD scratch = 0;
  auto proc = ProcAt<DWORD(DWORD, DWORD, DWORD, DWORD*)>(image.ddb->DDB_Control_Proc);
  return proc(msg, ebx, edx, eax ? eax : &scratch);
}

std::string Hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// The ids the PCI bus reports for a function, most specific first.
std::vector<std::string> PciIds(const PciIdentity& pci) {
  const std::string base = "PCI\\VEN_" + Hex(pci.vendorId, 4) + "&DEV_" + Hex(pci.deviceId, 4);
  const std::string subsys = "&SUBSYS_" + Hex(pci.subsystemId, 8);
  const std::string rev = "&REV_" + Hex(pci.revision, 2);
  return {base + subsys + rev, base + subsys, base + rev, base};
}

// The hardware id of an enumerated child: its device id without the instance.
std::string HardwareIdOf(const std::string& deviceId) {
  auto slash = deviceId.rfind('\\');
  return slash == std::string::npos ? deviceId : deviceId.substr(0, slash);
}

int ComNumber(const std::string& name) {
  if (name.size() < 4 || !equalsNoCase(name.substr(0, 3), "COM")) return 100000;
  try {
    return std::stoi(name.substr(3));
  } catch (...) {
    return 100000;
  }
}

struct Range {
  std::uint32_t base, length;
  bool overlaps(const Range& o) const {
    return length && o.length && base < o.base + o.length && o.base < base + length;
  }
};

}  // namespace

MachineDescription MachineDescription::standard(std::filesystem::path infDir) {
  MachineDescription d;
  d.infDir = std::move(infDir);
  d.legacyPorts = {{"COM1", 0x3F8, 4}, {"COM2", 0x2F8, 3}};
  BoardSlot pci;
  pci.board = {BoardModel::XR17C154, 0x60027C3A, 0x01, 11, "pci0"};
  pci.bus = 0;
  pci.device = 0x0A;
  pci.base = 0xFEBFF000;
  BoardSlot pcie;
  pcie.board = {BoardModel::XR17C152, 0x60027C3A, 0x01, 11, "pcie0"};
  pcie.bus = 1;
  pcie.device = 0x00;
  pcie.base = 0xFEAFF800;
  d.boards = {pci, pcie};
  return d;
}

Machine::Machine(MachineDescription description)
    : description_(std::move(description)), platform_(std::make_unique<win9x::Platform>(description_.platform)) {
  if (description_.registryFile && std::filesystem::exists(*description_.registryFile))
    platform_->registry().load(description_.registryFile->string());
  // Windows without a fixed address are placed below the highest fixed one, each
  // aligned to its size as a PCI BAR is.
  std::uint32_t next = kPciWindowTop;
  for (const BoardSlot& slot : description_.boards)
    if (slot.base) next = std::min(next, slot.base);
  for (const BoardSlot& slot : description_.boards) {
    auto board = std::make_unique<Board>(platform_->scheduler(), platform_->lines(), slot.board);
    std::uint32_t base = slot.base;
    if (!base) {
      const std::uint32_t length = board->pci().barLength;
      next = (next - length) & ~(length - 1);
      base = next;
    }
    platform_->bus().map(base, board->pci().barLength, *board);
    bases_.push_back(base);
    boards_.push_back(std::move(board));
  }
}

Machine::~Machine() {
  // Whoever needed to know had the chance to call shutdown() first.
  if (std::string why; !shutdown(&why)) std::fprintf(stderr, "the registry could not be saved: %s\n", why.c_str());
  for (auto& b : boards_) platform_->bus().unmap(*b);
}

std::optional<DEVNODE> Machine::boardNode(std::size_t i) const {
  if (i >= boardNodes_.size()) return std::nullopt;
  return boardNodes_[i];
}

void Machine::boot() {
  if (booted_) throw std::logic_error("Machine::boot: the machine has booted already");
  booted_ = true;
  win9x::CurrentPlatform current(*platform_);
  inf_ = InstallationData::loadDirectory(description_.infDir);
  buildTree();
  // The whole tree first, every board enumerated, and only then are the
  // children set up: the COM number scan at a child's set-up sees the device
  // nodes that exist, and a board enumerated later would hide the numbers its
  // channels were given in an earlier boot.
  std::vector<BootRecord> boardRecords;
  for (std::size_t i = 0; i < boardNodes_.size(); ++i) {
    const DEVNODE node = boardNodes_[i];
    BootRecord record{configmg().deviceId(node), {}, {}, {}};
    if (install(node, PciIds(boards_[i]->pci()), record)) startBoard(node, record);
    boardRecords.push_back(record);
  }
  for (std::size_t i = 0; i < boardNodes_.size(); ++i) {
    records_.push_back(boardRecords[i]);
    for (DEVNODE child : configmg().children(boardNodes_[i])) startChild(boardNodes_[i], child);
  }
}

void Machine::buildTree() {
  win9x::ConfigMg& cm = configmg();
  DEVNODE mainboard = cm.createNode(cm.root(), kMainboardId);
  for (std::size_t i = 0; i < description_.legacyPorts.size(); ++i)
    addLegacyPort(mainboard, description_.legacyPorts[i], i);
  DEVNODE bus = cm.createNode(cm.root(), kPciBusId);
  for (std::size_t i = 0; i < boards_.size(); ++i)
    boardNodes_.push_back(addBoardNode(bus, description_.boards[i], *boards_[i], bases_[i]));
}

// The mainboard's serial ports were given their numbers long ago; they are
// driven by the system's own port driver, which this machine does not have.
DEVNODE Machine::addLegacyPort(DEVNODE parent, const LegacyPortSlot& slot, std::size_t index) {
  DEVNODE n = configmg().createNode(parent, "BIOS\\*PNP0501\\" + Hex(static_cast<std::uint32_t>(index), 2));
  const std::string key = configmg().hardwareKey(n);
  registry().setString(key, "Class", "Ports");
  registry().setString(key, "DeviceDesc", "Communications Port");
  registry().setString(key, "PortName", slot.portName);
  registry().setString(key, "FriendlyName", "Communications Port (" + slot.portName + ")");
  CMCONFIG c;
  std::memset(&c, 0, sizeof c);
  c.wNumIOPorts = 1;
  c.wIOPort_Base[0] = slot.ioBase;
  c.wIOPort_Length[0] = 8;
  c.wNumIRQs = 1;
  c.bIRQRegisters[0] = static_cast<BYTE>(slot.irq);
  configmg().setAllocConfig(n, c);
  return n;
}

DEVNODE Machine::addBoardNode(DEVNODE bus, const BoardSlot& slot, const Board& board, std::uint32_t base) {
  const std::vector<std::string> ids = PciIds(board.pci());
  const std::string instance =
      "BUS_" + Hex(slot.bus, 2) + "&DEV_" + Hex(slot.device, 2) + "&FUNC_" + Hex(slot.function, 2);
  DEVNODE n = configmg().createNode(bus, ids.front() + "\\" + instance);
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
  registry().setString(configmg().hardwareKey(n), "HardwareID", joined);
  CMCONFIG c;
  std::memset(&c, 0, sizeof c);
  c.wNumMemWindows = 1;
  c.dMemBase[0] = base;
  c.dMemLength[0] = board.pci().barLength;
  c.wNumIRQs = 1;
  c.bIRQRegisters[0] = static_cast<BYTE>(board.pci().irq);
  configmg().setAllocConfig(n, c);
  return n;
}

// Setup runs once per device: a node whose hardware key names a driver key was
// installed on an earlier boot, and its driver key is used as it is.
std::optional<DriverMatch> Machine::install(DEVNODE node, const std::vector<std::string>& ids, BootRecord& record) {
  std::optional<DriverMatch> match = inf_->find(ids);
  if (!match) {
    record.result = "no driver in the installation data";
    return std::nullopt;
  }
  record.inf = match->infName + ":" + std::to_string(match->modelLine);
  const std::string hw = configmg().hardwareKey(node);
  if (!registry().getString(hw, "Driver")) {
    if (!registry().getString(hw, "Class")) registry().setString(hw, "Class", match->className);
    if (!registry().getString(hw, "DeviceDesc")) registry().setString(hw, "DeviceDesc", match->description);
    registry().setString(hw, "ClassGUID", match->classGuid);
    registry().setString(hw, "Mfg", match->manufacturer);
    const std::string sw = *configmg().softwareKey(node, true);
    registry().setString(sw, "DriverDesc", match->description);
    registry().setString(sw, "InfPath", match->infName);
    registry().setString(sw, "InfSection", match->installSection);
    for (const RegistryEntry& e : match->addReg) {
      if (e.root != "HKR")
        throw InfError(match->infName, e.line, "only HKR is supported in a device's AddReg, not " + e.root);
      const std::string key = e.subKey.empty() ? sw : sw + "\\" + e.subKey;
      std::size_t length = e.data.size();
      if (e.type == REG_SZ && length) --length;  // the registry keeps texts without their terminator
      registry().set(key, e.name, e.type, e.data.data(), length);
    }
  }
  return match;
}

std::optional<std::string> Machine::driverValue(DEVNODE node, const char* name) {
  auto sw = configmg().softwareKey(node, false);
  if (!sw) return std::nullopt;
  return registry().getString(*sw, name);
}

const Machine::LoadedImage* Machine::load(const std::string& file, BootRecord& record) {
  for (const LoadedImage& l : loaded_)
    if (equalsNoCase(l.image->file, file)) return &l;
  const VxdImage* image = nullptr;
  for (const VxdImage& i : kSystemFiles)
    if (equalsNoCase(i.file, file)) image = &i;
  if (!image) {
    record.result = "cannot load " + file + ": no such file in the system directory";
    return nullptr;
  }
  image->freshImage();
  if (Control(*image, Sys_Dynamic_Device_Init) != VXD_SUCCESS) {
    record.result = file + " failed Sys_Dynamic_Device_Init";
    return nullptr;
  }
  loaded_.push_back({image});
  return &loaded_.back();
}

void Machine::startBoard(DEVNODE node, BootRecord& record) {
  auto loader = driverValue(node, "DevLoader");
  if (!loader) {
    record.result = "driver key has no DevLoader";
    return;
  }
  record.deviceLoader = *loader;
  const LoadedImage* image = load(*loader, record);
  if (!image) return;
  DWORD answer = 0xFFFFFFFF;
  Control(*image->image, PnP_New_DevNode, node, DLVXD_LOAD_DEVLOADER, &answer);
  if (answer != CR_SUCCESS) {
    record.result = *loader + " answered PnP_New_DevNode with CONFIGRET " + std::to_string(answer);
    return;
  }
  if (!configmg().hasEnumerator(node)) {
    record.result = "started, no enumerator registered";
    return;
  }
  configmg().enumerate(node);
  record.result = "started";
}

// The children's ranges start at the board's base, inside the board's own window.
// Only an arbitrator registered on the board may accept that; the machine's own
// memory arbitration refuses ranges that overlap another node's allocation.
bool Machine::allocateChild(DEVNODE board, DEVNODE child, std::string& why) {
  win9x::ConfigMg& cm = configmg();
  const auto& confs = cm.logConfs(child);
  auto basic = std::find_if(confs.begin(), confs.end(), [](const auto& lc) { return lc.flags == BASIC_LOG_CONF; });
  if (basic == confs.end()) {
    why = "no basic configuration";
    return false;
  }
  bool memory = false;
  for (const auto& r : basic->resources) memory |= r.type == ResType_Mem;
  if (memory) {
    std::optional<REGISTERID> local;
    for (const auto& a : cm.arbitrators(board))
      if (a.type == ResType_Mem) local = a.id;
    if (local) {
      if (cm.callArbitrator(*local, ARB_TEST_ALLOC, child) != CR_SUCCESS ||
          cm.callArbitrator(*local, ARB_SET_ALLOC, child) != CR_SUCCESS) {
        why = "the board's memory arbitrator refused the range";
        return false;
      }
    } else {
      for (const auto& r : basic->resources) {
        if (r.type != ResType_Mem || r.data.size() < sizeof(MEM_RESOURCE)) continue;
        MEM_RESOURCE m;
        std::memcpy(&m, r.data.data(), sizeof m);
        Range want{m.MEM_Data[0].MR_Min, m.MEM_Data[0].MR_nBytes};
        for (DEVNODE other : boardNodes_) {
          auto alloc = cm.allocConfig(other);
          for (int w = 0; alloc && w < alloc->wNumMemWindows; ++w)
            if (want.overlaps({alloc->dMemBase[w], alloc->dMemLength[w]})) {
              why = "memory range " + Hex(want.base, 8) + " overlaps " + cm.deviceId(other) +
                    " and no arbitrator accepts it";
              return false;
            }
        }
      }
    }
  }
  cm.allocateFromBasic(child);
  return true;
}

void Machine::startChild(DEVNODE board, DEVNODE child) {
  win9x::ConfigMg& cm = configmg();
  BootRecord record{cm.deviceId(child), {}, {}, {}};
  std::string why;
  if (!allocateChild(board, child, why)) {
    record.result = why;
    records_.push_back(record);
    return;
  }
  auto match = install(child, {HardwareIdOf(record.deviceId)}, record);
  cm.setup(child);
  if (!match) {
    records_.push_back(record);
    return;
  }
  auto loader = driverValue(child, "DevLoader");
  record.deviceLoader = loader.value_or("");
  if (!loader || !equalsNoCase(*loader, kVcommLoader)) {
    record.result = "device loader " + record.deviceLoader + " is not VCOMM";
    records_.push_back(record);
    return;
  }
  auto portDriver = driverValue(child, "PortDriver");
  auto portName = registry().getString(cm.hardwareKey(child), "PortName");
  if (!portDriver || !portName) {
    record.result = portDriver ? "no PortName" : "driver key has no PortDriver";
    records_.push_back(record);
    return;
  }
  if (!load(*portDriver, record) || !platform_->vcomm().hasPortDriver()) {
    if (record.result.empty()) record.result = *portDriver + " registered no port driver with VCOMM";
    records_.push_back(record);
    return;
  }
  CMCONFIG alloc = *cm.allocConfig(child);
  platform_->vcomm().initializePort(child, alloc.dMemBase[0], alloc.bIRQRegisters[0], *portName);
  record.result = platform_->vcomm().portAnnounced(*portName) ? "started as " + *portName
                                                              : *portDriver + " did not announce " + *portName;
  records_.push_back(record);
}

bool Machine::saveRegistry(const std::filesystem::path& path, std::string* why) {
  return registry().save(path.string(), why);
}

bool Machine::shutdown(std::string* why) {
  if (shutDown_) return true;
  shutDown_ = true;
  win9x::CurrentPlatform current(*platform_);
  bool saved = true;
  if (description_.registryFile) saved = saveRegistry(*description_.registryFile, why);
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) Control(*it->image, Sys_Dynamic_Device_Exit);
  loaded_.clear();
  return saved;
}

std::vector<PortInfo> Machine::ports(bool probeOpen) {
  win9x::CurrentPlatform current(*platform_);
  win9x::ConfigMg& cm = configmg();
  std::vector<PortInfo> out;
  std::vector<DEVNODE> pending{cm.root()};
  while (!pending.empty()) {
    DEVNODE n = pending.back();
    pending.pop_back();
    for (DEVNODE c : cm.children(n)) pending.push_back(c);
    const std::string hw = cm.hardwareKey(n);
    auto cls = registry().getString(hw, "Class");
    auto name = registry().getString(hw, "PortName");
    if (!cls || !equalsNoCase(*cls, "Ports") || !name) continue;

    PortInfo p;
    p.portName = *name;
    p.deviceId = cm.deviceId(n);
    p.friendlyName = registry().getString(hw, "FriendlyName").value_or("");
    p.board = "mainboard";
    for (std::size_t i = 0; i < boardNodes_.size(); ++i)
      if (cm.parentOf(n) == boardNodes_[i]) p.board = boards_[i]->name();
    if (auto alloc = cm.allocConfig(n)) {
      if (alloc->wNumMemWindows) {
        p.memBase = alloc->dMemBase[0];
        p.memLength = alloc->dMemLength[0];
      }
      if (alloc->wNumIOPorts) p.ioBase = alloc->wIOPort_Base[0];
      if (alloc->wNumIRQs) p.irq = alloc->bIRQRegisters[0];
    }
    bool driven = false;
    for (const LoadedImage& l : loaded_)
      if (auto pd = driverValue(n, "PortDriver"); pd && equalsNoCase(*pd, l.image->file)) driven = true;
    if (driven) p.portDriver = *driverValue(n, "PortDriver");
    p.announced = driven && platform_->vcomm().portAnnounced(p.portName);
    if (p.announced && probeOpen) {
      auto opened = platform_->vcomm().open(p.portName);
      if (opened.port) {
        platform_->vcomm().call(opened.port, &PORTFUNCTIONS::pPortClose);
        p.openable = true;
      }
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) {
    return std::pair(ComNumber(a.portName), a.portName) < std::pair(ComNumber(b.portName), b.portName);
  });
  return out;
}

}  // namespace qx::sim
