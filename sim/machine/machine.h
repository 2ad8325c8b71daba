// A PC put together: the hosted Windows 9x platform, boards on its PCI bus, the
// legacy COM ports of the mainboard, the installation data of the package, and the
// Plug and Play boot that turns PCI boards into COM ports.
//
// The boot, in order:
//  1. Device-node tree: the root, the mainboard with its legacy ports (which hold
//     their COM numbers already), the PCI bus, one node per board with its
//     allocated window and interrupt and an instance name BUS_bb&DEV_dd&FUNC_ff.
//  2. Each board's ids are looked up in the INF files; the first time a device is
//     met, its model's AddReg lines fill its driver key. The driver key's DevLoader
//     names the file to load (nothing is bound in code).
//  3. The device loader is loaded (Sys_Dynamic_Device_Init) and sent
//     PnP_New_DevNode with DLVXD_LOAD_DEVLOADER; the board is enumerated.
//     Every board is enumerated before any child is set up, so the children
//     of all boards are in the tree when COM numbers are chosen.
//  4. Each child's resources are allocated from its basic configuration, the
//     memory only when the memory arbitrator registered on the board accepts
//     it (the children's ranges overlap the board's window); then the child is
//     installed from the INF files and set up (CONFIG_SETUP gives its COM number).
//  5. A child whose DevLoader is *vcomm gets its PortDriver loaded, and VCOMM calls
//     DriverControl for it with the child's PortName.
//
// The registry can be saved to a file and a later machine started from it, so a
// port keeps its COM number across restarts. A board left out of a later
// machine's description has no node, and so its children have none either.
//
// One machine runs at a time: the drivers' module variables are process-wide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/machine/installation.h"
#include "sim/win9x/platform.h"

namespace qx::sim {

struct VxdImage;

struct LegacyPortSlot {
  std::string portName = "COM1";
  std::uint16_t ioBase = 0x3F8;
  int irq = 4;
};

struct BoardSlot {
  BoardConfig board;
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint32_t base = 0;  // physical address of the memory window; 0 = the PCI BIOS picks one
};

struct MachineDescription {
  std::vector<LegacyPortSlot> legacyPorts;
  std::vector<BoardSlot> boards;
  std::filesystem::path infDir;                      // where the INF files are
  std::optional<std::filesystem::path> registryFile;  // loaded at start when it exists, saved at shutdown
  win9x::Settings platform;                          // costs and interrupt latency of the hosted platform

  // COM1 and COM2 on the mainboard, a four-port PCI board (0154, subsystem
  // 60027C3A) and a two-port PCI Express board (0152, 60027C3A), both on IRQ 11.
  static MachineDescription standard(std::filesystem::path infDir);
};

// One COM port as the machine sees it after the boot.
struct PortInfo {
  std::string portName;
  std::string deviceId;
  std::string board;          // board name, or "mainboard" for a legacy port
  std::string friendlyName;
  std::uint32_t memBase = 0;  // allocated range (0 for a legacy port)
  std::uint32_t memLength = 0;
  std::uint16_t ioBase = 0;   // legacy ports only
  int irq = -1;
  std::string portDriver;     // the file VCOMM loaded for it; empty for none
  bool announced = false;     // the port driver announced the name to VCOMM
  bool openable = false;      // a client could open (and close) it through VCOMM
};

// What happened to one device node during the boot.
struct BootRecord {
  std::string deviceId;
  std::string inf;            // INF file and model line, empty when none matched
  std::string deviceLoader;   // DevLoader of the driver key
  std::string result;         // how it ended: "started", "no driver", an error
};

class Machine {
 public:
  explicit Machine(MachineDescription description);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs the PnP boot. Errors in the installation data throw InfError.
  void boot();
  // Writes the registry to the description's file (if any) and unloads the
  // drivers; later calls do nothing. False, with the reason in *why, when the
  // registry could not be saved (the file keeps what it held). Also done by
  // the destructor, which reports such a failure on stderr.
  bool shutdown(std::string* why = nullptr);
  bool saveRegistry(const std::filesystem::path& path, std::string* why = nullptr);

  // Every node of class Ports that has a PortName, by COM number. With probeOpen,
  // each announced port is opened and closed through VCOMM to fill `openable`;
  // that takes virtual time (the close waits for the transmitter).
  std::vector<PortInfo> ports(bool probeOpen = true);
  const std::vector<BootRecord>& bootRecords() const { return records_; }

  win9x::Platform& platform() { return *platform_; }
  win9x::ConfigMg& configmg() { return platform_->configmg(); }
  win9x::Registry& registry() { return platform_->registry(); }
  Board& board(std::size_t i) { return *boards_.at(i); }
  std::uint32_t boardBase(std::size_t i) const { return bases_.at(i); }
  std::size_t boardCount() const { return boards_.size(); }
  std::optional<DEVNODE> boardNode(std::size_t i) const;
  const MachineDescription& description() const { return description_; }

 private:
  struct LoadedImage {
    const VxdImage* image;
  };

  void buildTree();
  DEVNODE addLegacyPort(DEVNODE parent, const LegacyPortSlot& slot, std::size_t index);
  DEVNODE addBoardNode(DEVNODE bus, const BoardSlot& slot, const Board& board, std::uint32_t base);
  std::optional<DriverMatch> install(DEVNODE node, const std::vector<std::string>& ids, BootRecord& record);
  std::optional<std::string> driverValue(DEVNODE node, const char* name);
  const LoadedImage* load(const std::string& file, BootRecord& record);
  void startBoard(DEVNODE node, BootRecord& record);
  void startChild(DEVNODE board, DEVNODE child);
  bool allocateChild(DEVNODE board, DEVNODE child, std::string& why);

  MachineDescription description_;
  std::unique_ptr<win9x::Platform> platform_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::uint32_t> bases_;
  std::vector<DEVNODE> boardNodes_;
  std::optional<InstallationData> inf_;
  std::vector<LoadedImage> loaded_;
  std::vector<BootRecord> records_;
  bool booted_ = false;
  bool shutDown_ = false;
};

}  // namespace qx::sim
