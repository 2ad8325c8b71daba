// The registry store behind CONFIGMG: keys by name (case-insensitive, as the
// system compares them), each holding typed values. It can be written to and
// read back from a JSON file, so that a later boot of a machine finds the COM
// numbers and settings an earlier one gave its ports.
//
// REG_SZ values are kept as their text without a terminator: whatever length
// a writer passes, the text ends at the first zero byte or at that length.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/configmg.h"

namespace qx::sim::win9x {

struct RegValue {
  DWORD type = REG_BINARY;
  std::vector<std::uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  std::optional<RegValue> get(const std::string& key, const std::string& name) const;
  void set(const std::string& key, const std::string& name, DWORD type, const void* data, std::size_t length);
  void setString(const std::string& key, const std::string& name, const std::string& text) {
    set(key, name, REG_SZ, text.data(), text.size());
  }
  std::optional<std::string> getString(const std::string& key, const std::string& name) const;
  bool removeValue(const std::string& key, const std::string& name);

  void createKey(const std::string& key);
  bool keyExists(const std::string& key) const { return keys_.contains(fold(key)); }
  // The key and every key below it.
  void removeTree(const std::string& key);
  std::vector<std::string> keys() const;                        // as first written, in order
  std::vector<std::string> valueNames(const std::string& key) const;

  std::string toJson() const;
  void fromJson(const std::string& text);  // replaces the whole store; fatal on a text that is no registry
  // The same, but a text that is no registry leaves the store alone and says why.
  bool tryFromJson(const std::string& text, std::string& why);
  // Writes the store beside the file and renames it over the file, so a save
  // that fails half-way (a full disk) leaves the earlier file whole; a link is
  // followed to the file it names. False, with the reason in *why, on failure.
  bool save(const std::string& path, std::string* why = nullptr) const;
  void load(const std::string& path);
  // The file that `path` names once symbolic links are followed (it need not
  // exist): where a save writes.
  static std::string followLinks(const std::string& path);

  static std::string fold(const std::string& s);

 private:
  struct Named {
    std::string name;
    RegValue value;
  };
  struct Key {
    std::string name;
    std::map<std::string, Named> values;  // by folded name
  };
  std::map<std::string, Key> keys_;  // by folded name
};

}  // namespace qx::sim::win9x
