#include "sim/win9x/registry.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/core/fatal.h"

namespace qx::sim::win9x {

std::string Registry::fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<RegValue> Registry::get(const std::string& key, const std::string& name) const {
  auto k = keys_.find(fold(key));
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.values.find(fold(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second.value;
}

std::optional<std::string> Registry::getString(const std::string& key, const std::string& name) const {
  auto v = get(key, name);
  if (!v || v->type != REG_SZ) return std::nullopt;
  return std::string(v->data.begin(), v->data.end());
}

void Registry::createKey(const std::string& key) {
  auto [it, fresh] = keys_.try_emplace(fold(key));
  if (fresh) it->second.name = key;
}

void Registry::set(const std::string& key, const std::string& name, DWORD type, const void* data, std::size_t length) {
  createKey(key);
  auto& k = keys_.at(fold(key));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  RegValue v{type, {}};
  if (type == REG_SZ) {
    std::size_t n = 0;
    while (n < length && bytes[n]) ++n;
    v.data.assign(bytes, bytes + n);
  } else if (length) {
    v.data.assign(bytes, bytes + length);
  }
  auto [it, fresh] = k.values.try_emplace(fold(name));
  if (fresh) it->second.name = name;
  it->second.value = std::move(v);
}

bool Registry::removeValue(const std::string& key, const std::string& name) {
  auto k = keys_.find(fold(key));
  return k != keys_.end() && k->second.values.erase(fold(name)) > 0;
}

void Registry::removeTree(const std::string& key) {
  const std::string f = fold(key);
  std::erase_if(keys_, [&](const auto& kv) {
    return kv.first == f || (kv.first.size() > f.size() && kv.first.compare(0, f.size(), f) == 0 && kv.first[f.size()] == '\\');
  });
}

std::vector<std::string> Registry::keys() const {
  std::vector<std::string> out;
  for (auto& [f, k] : keys_) out.push_back(k.name);
  return out;
}

std::vector<std::string> Registry::valueNames(const std::string& key) const {
  std::vector<std::string> out;
  auto k = keys_.find(fold(key));
  if (k != keys_.end())
    for (auto& [f, v] : k->second.values) out.push_back(v.name);
  return out;
}

namespace {
std::string hex(const std::vector<std::uint8_t>& d) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (auto b : d) s += digits[b >> 4], s += digits[b & 15];
  return s;
}
// Hexadecimal digits to bytes; false for an odd count or a character that is no digit.
bool unhex(const std::string& s, std::vector<std::uint8_t>& d) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (s.size() % 2) return false;
  d.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    d.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}
// Whether JSON can hold the bytes as a string: it takes UTF-8 only, and text
// from an 8-bit INF file is not.
bool jsonText(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}
}  // namespace

// {"keys": [{"name": K, "values": [{"name": N, "type": T, "text"|"hex"|"dword": ...}]}]}
std::string Registry::toJson() const {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (auto& [f, k] : keys_) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (auto& [vf, v] : k.values) {
      nlohmann::ordered_json j{{"name", v.name}, {"type", v.value.type}};
      const std::string text(v.value.data.begin(), v.value.data.end());
      if (v.value.type == REG_SZ && jsonText(text))
        j["text"] = text;
      else if (v.value.type == REG_DWORD && v.value.data.size() == 4) {
        DWORD d;
        std::memcpy(&d, v.value.data.data(), 4);
        j["dword"] = d;
      } else
        j["hex"] = hex(v.value.data);
      values.push_back(std::move(j));
    }
    keys.push_back({{"name", k.name}, {"values", std::move(values)}});
  }
  return nlohmann::ordered_json{{"keys", std::move(keys)}}.dump(2) + "\n";
}

bool Registry::tryFromJson(const std::string& text, std::string& why) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return why = "it is not JSON", false;
  // Everything is read into a new store first: a file that fails half-way
  // leaves the registry as it was.
  Registry read;
  try {
    if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array()) return why = "it has no \"keys\" list", false;
    for (auto& k : j["keys"]) {
      const std::string key = k.at("name");
      read.createKey(key);
      for (auto& v : k.at("values")) {
        // JSON numbers of any kind would convert silently: a type or a DWORD
        // beyond 32 bits, below zero or with a fraction would be saved back
        // as another number.
        auto dword = [&](const char* field, DWORD& out) {
          const auto& n = v.at(field);
          if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 0xFFFFFFFFu) {
            why = "value '" + v.at("name").get<std::string>() + "' of key '" + key + "': \"" + field +
                  "\" must be a whole number from 0 to 4294967295";
            return false;
          }
          out = static_cast<DWORD>(n.get<std::uint64_t>());
          return true;
        };
        DWORD type = 0;
        if (!dword("type", type)) return false;
        std::vector<std::uint8_t> data;
        if (v.contains("text")) {
          const std::string t = v["text"];
          data.assign(t.begin(), t.end());
        } else if (v.contains("dword")) {
          DWORD d = 0;
          if (!dword("dword", d)) return false;
          data.resize(4);
          std::memcpy(data.data(), &d, 4);
        } else if (!unhex(v.at("hex"), data)) {
          return why = "value '" + v.at("name").get<std::string>() + "' of key '" + key + "': \"hex\" is not pairs of hexadecimal digits", false;
        }
        read.set(key, v.at("name"), type, data.data(), data.size());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return why = std::string("it is not a registry: ") + e.what(), false;
  }
  keys_ = std::move(read.keys_);
  return true;
}

void Registry::fromJson(const std::string& text) {
  if (std::string why; !tryFromJson(text, why)) fatal("Registry::fromJson: %s", why.c_str());
}

std::string Registry::followLinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  std::error_code ec;
  // As the system gives up on a loop of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

bool Registry::save(const std::string& path, std::string* why) const {
  namespace fs = std::filesystem;
  const fs::path target = followLinks(path);
  const fs::path temp = target.string() + ".saving";
  std::error_code ec;
  auto fail = [&](const std::string& reason) {
    fs::remove(temp, ec);
    if (why) *why = reason;
    return false;
  };
  std::ofstream out(temp, std::ios::trunc);
  out << toJson();
  out.close();
  if (!out) return fail("cannot write " + temp.string());
  fs::rename(temp, target, ec);
  if (ec) return fail("cannot replace " + target.string() + ": " + ec.message());
  return true;
}

void Registry::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) fatal("Registry::load: cannot read %s", path.c_str());
  std::stringstream s;
  s << in.rdbuf();
  fromJson(s.str());
}

}  // namespace qx::sim::win9x
