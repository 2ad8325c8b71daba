// Windows 9x INF files as the machine's PnP reads them.
//
// Syntax handled: [section] headers (names compared without regard to case;
// repeated sections are merged), "key = value" and key-less lines, comma-separated
// fields, double-quoted text with "" for a quote, ';' comments outside quotes, a
// trailing backslash joining the next line, CR LF or LF line ends, and %strkey%
// tokens replaced from [Strings] (%% is a percent sign). A file must start its
// entries inside a section and carry [Version] with a Windows 9x signature.
// Anything else is refused with an InfError naming the file and line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sim {

class InfError : public std::runtime_error {
 public:
  InfError(const std::string& file, int line, const std::string& what);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

// One entry of a section, strings already substituted and quotes removed.
struct InfLine {
  int number = 0;                  // first physical line of the entry, from 1
  std::optional<std::string> key;  // text before '=', when there is one
  std::vector<std::string> fields; // comma-separated values (the whole line when no '=')
};

class InfFile {
 public:
  // name is used in error messages (usually the file's name).
  static InfFile parse(std::string_view text, std::string name);
  static InfFile load(const std::filesystem::path& path);

  const std::string& name() const { return name_; }
  bool hasSection(std::string_view section) const;
  // The entries of a section in file order; empty when the section is absent.
  std::span<const InfLine> section(std::string_view section) const;
  // First entry of section whose key equals key (case-insensitive), its first field.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  // The substituted value of a [Strings] key.
  std::optional<std::string> string(std::string_view key) const;

 private:
  std::string name_;
  std::map<std::string, std::vector<InfLine>> sections_;  // by upper-case name
  std::map<std::string, std::string> strings_;            // by upper-case key
};

// Case-insensitive ASCII comparison as INF files and device ids use it.
bool equalsNoCase(std::string_view a, std::string_view b);
std::string upperAscii(std::string_view s);

}  // namespace qx::sim
