// The installation data a machine has: the INF files of a directory, and the
// driver they name for a device's ids, as Windows 9x setup picks it: the device's
// ids are tried from the most specific to the least, and for one id the first
// model line that lists it, in file-name order, wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/inf.h"

namespace qx::sim {

// One AddReg line: root (HKR = the device's driver key), subkey, value name, and
// the value with its registry type.
struct RegistryEntry {
  std::string root;
  std::string subKey;
  std::string name;
  std::uint32_t type = 1;          // REG_SZ 1, REG_BINARY 3, REG_DWORD 4
  std::vector<std::uint8_t> data;  // REG_SZ: the text with its terminator
  int line = 0;

  std::string text() const;  // REG_SZ data without the terminator
};

// What setup would install for a device.
struct DriverMatch {
  std::string infName;
  int modelLine = 0;
  std::string matchedId;       // the device id that the model line listed
  std::string description;     // the model's DeviceDesc
  std::string manufacturer;
  std::string className;       // [Version] Class
  std::string classGuid;
  std::string installSection;
  std::vector<std::string> copyFiles;
  std::vector<RegistryEntry> addReg;

  // The HKR value of that name in the driver key (no subkey), as text.
  std::optional<std::string> driverValue(std::string_view name) const;
};

class InstallationData {
 public:
  // Every *.inf of the directory, in file-name order.
  static InstallationData loadDirectory(const std::filesystem::path& dir);
  void add(InfFile inf);

  const std::vector<InfFile>& files() const { return files_; }

  // Resolving a match also checks the install section it names: a missing section
  // or a malformed AddReg line throws InfError with the file and line.
  std::optional<DriverMatch> find(std::span<const std::string> ids) const;
  std::optional<DriverMatch> find(const std::string& id) const { return find(std::span(&id, 1)); }

 private:
  DriverMatch resolve(const InfFile& inf, const std::string& manufacturer, const InfLine& model,
                      const std::string& matchedId) const;
  std::vector<InfFile> files_;
};

}  // namespace qx::sim
