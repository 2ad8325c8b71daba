#include "sim/machine/installation.h"

#include <algorithm>
#include <charconv>

namespace qx::sim {

namespace {

constexpr std::uint32_t kRegSz = 1, kRegBinary = 3, kRegDword = 4;
// AddReg flag values of Windows 9x INF files (and the NT DWORD form).
constexpr std::uint32_t kFlagBinary = 0x00000001, kFlagDword = 0x00010001;

std::optional<std::uint32_t> parseNumber(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

RegistryEntry parseAddReg(const InfFile& inf, const InfLine& line) {
  // An AddReg line has no '=': its fields are root, subkey, name, flags, value...
  std::vector<std::string> f = line.fields;
  if (line.key) throw InfError(inf.name(), line.number, "AddReg line with '='");
  if (f.size() < 3 || f[0].empty()) throw InfError(inf.name(), line.number, "AddReg line needs root, subkey and name");
  RegistryEntry e;
  e.root = upperAscii(f[0]);
  e.subKey = f[1];
  e.name = f[2];
  e.line = line.number;
  std::uint32_t flags = 0;
  if (f.size() > 3 && !f[3].empty()) {
    auto v = parseNumber(f[3]);
    if (!v) throw InfError(inf.name(), line.number, "AddReg flags are not a number: " + f[3]);
    flags = *v;
  }
  if (flags == 0) {
    e.type = kRegSz;
    std::string text = f.size() > 4 ? f[4] : std::string();
    e.data.assign(text.begin(), text.end());
    e.data.push_back(0);
  } else if (flags == kFlagBinary) {
    e.type = kRegBinary;
    for (std::size_t i = 4; i < f.size(); ++i) {
      std::uint32_t byte = 0;
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), byte, 16);
      if (f[i].empty() || ec != std::errc() || p != f[i].data() + f[i].size() || byte > 0xFF)
        throw InfError(inf.name(), line.number, "AddReg binary byte is not hexadecimal: " + f[i]);
      e.data.push_back(static_cast<std::uint8_t>(byte));
    }
  } else if (flags == kFlagDword) {
    e.type = kRegDword;
    auto v = f.size() > 4 ? parseNumber(f[4]) : std::nullopt;
    if (!v) throw InfError(inf.name(), line.number, "AddReg DWORD value missing or not a number");
    for (int i = 0; i < 4; ++i) e.data.push_back(static_cast<std::uint8_t>(*v >> (8 * i)));
  } else {
    throw InfError(inf.name(), line.number, "AddReg flags not supported: " + f[3]);
  }
  return e;
}

// Section names listed in a directive of the install section (CopyFiles=a,b).
std::vector<std::string> directive(const InfFile& inf, std::string_view section, std::string_view name) {
  std::vector<std::string> out;
  for (const InfLine& line : inf.section(section))
    if (line.key && equalsNoCase(*line.key, name))
      for (const std::string& f : line.fields)
        if (!f.empty()) out.push_back(f);
  return out;
}

}  // namespace

std::string RegistryEntry::text() const {
  std::string s(data.begin(), data.end());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<std::string> DriverMatch::driverValue(std::string_view name) const {
  for (const RegistryEntry& e : addReg)
    if (e.root == "HKR" && e.subKey.empty() && equalsNoCase(e.name, name) && e.type == kRegSz) return e.text();
  return std::nullopt;
}

InstallationData InstallationData::loadDirectory(const std::filesystem::path& dir) {
  if (!std::filesystem::is_directory(dir)) throw InfError(dir.string(), 0, "no such directory of INF files");
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && equalsNoCase(entry.path().extension().string(), ".inf"))
      paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  InstallationData data;
  for (const auto& p : paths) data.add(InfFile::load(p));
  return data;
}

void InstallationData::add(InfFile inf) { files_.push_back(std::move(inf)); }

std::optional<DriverMatch> InstallationData::find(std::span<const std::string> ids) const {
  for (const std::string& id : ids) {
    for (const InfFile& inf : files_) {
      for (const InfLine& mfg : inf.section("Manufacturer")) {
        if (mfg.fields.empty() || mfg.fields[0].empty()) continue;
        const std::string manufacturer = mfg.key.value_or(mfg.fields[0]);
        if (!inf.hasSection(mfg.fields[0]))
          throw InfError(inf.name(), mfg.number, "models section missing: " + mfg.fields[0]);
        for (const InfLine& model : inf.section(mfg.fields[0])) {
          if (!model.key || model.fields.size() < 2)
            throw InfError(inf.name(), model.number, "model line needs a description, install section and id");
          for (std::size_t i = 1; i < model.fields.size(); ++i)
            if (equalsNoCase(model.fields[i], id)) return resolve(inf, manufacturer, model, id);
        }
      }
    }
  }
  return std::nullopt;
}

DriverMatch InstallationData::resolve(const InfFile& inf, const std::string& manufacturer, const InfLine& model,
                                      const std::string& matchedId) const {
  DriverMatch m;
  m.infName = inf.name();
  m.modelLine = model.number;
  m.matchedId = matchedId;
  m.description = *model.key;
  m.manufacturer = manufacturer;
  m.className = inf.value("Version", "Class").value_or("");
  m.classGuid = inf.value("Version", "ClassGUID").value_or("");
  m.installSection = model.fields[0];
  if (!inf.hasSection(m.installSection))
    throw InfError(inf.name(), model.number, "install section missing: " + m.installSection);

  for (const std::string& name : directive(inf, m.installSection, "CopyFiles")) {
    if (name.front() == '@') {
      m.copyFiles.push_back(name.substr(1));
      continue;
    }
    if (!inf.hasSection(name)) throw InfError(inf.name(), model.number, "CopyFiles section missing: " + name);
    for (const InfLine& line : inf.section(name))
      if (!line.fields.empty() && !line.fields[0].empty()) m.copyFiles.push_back(line.fields[0]);
  }
  for (const std::string& name : directive(inf, m.installSection, "AddReg")) {
    if (!inf.hasSection(name)) throw InfError(inf.name(), model.number, "AddReg section missing: " + name);
    for (const InfLine& line : inf.section(name)) m.addReg.push_back(parseAddReg(inf, line));
  }
  return m;
}

}  // namespace qx::sim
