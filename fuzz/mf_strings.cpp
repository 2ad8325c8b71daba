// QXMF's text handling on arbitrary input: the instance-name reduction, the child
// device id built from a board's key name, the child number written into it, the
// Ports/COM tests and the COM-name parsing of the free-number scan, which reads
// PortName and Class values that anyone may have written into the registry.
//
// Properties, each against a model written here from the documented rules:
//   - MfStripInstance leaves only hexadecimal digits, never a longer string, the same
//     result as the two documented passes, and is idempotent;
//   - MfBuildDeviceId gives "PCI20\*PNP0501\" + the stripped instance + "00" in a
//     block it allocated (the ring-0 heap's redzones catch a byte past it), strips
//     the key name's instance in place and leaves the rest; a failed allocation
//     answers CR_OUT_OF_MEMORY and gives no id;
//   - MfSetChildNumber changes exactly the last two characters, to the upper-case
//     hexadecimal digits of the number;
//   - MfIsComName / MfIsPortsClass: a case-insensitive prefix test;
//   - MfFindFreeComNumber over a device tree whose Class and PortName values come
//     from the input: the documented walk and parse give the same number, always in
//     1..255; MfAssignComNumber then writes that COM name, the MF value and the
//     friendly name, with the documented lengths.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mf/mf.h"
#include "sim/win9x/platform.h"

namespace {

using Platform = qx::sim::win9x::Platform;

[[noreturn]] void Fail(const char* what, const std::string& a = {}, const std::string& b = {}) {
  std::fprintf(stderr, "mf_strings: %s [%s] [%s]\n", what, a.c_str(), b.c_str());
  std::abort();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string ModelStrip(std::string s) {
  for (std::size_t p = 0; p < s.size();) {
    const std::string four = s.substr(p, 4);
    if (four == "BUS_" || four == "DEV_" || four == "FUNC")
      s.erase(p, 4);
    else
      ++p;
  }
  std::string out;
  for (char c : s)
    if (IsHex(c)) out += c;
  return out;
}

bool ModelStartsNoCase(const std::string& text, const char* upper) {
  const std::size_t n = std::strlen(upper);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// An exactly sized heap copy of a C string, so that ASan sees a read or write past it.
char* Exact(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// --- the device tree and the documented scan ------------------------------------------
struct Node {
  DEVNODE handle = 0;
  int parent = -1;
  std::vector<int> children;
  std::optional<std::string> className;  // as stored: text up to its first zero
  std::optional<std::string> portName;
};

class Tree {
 public:
  explicit Tree(Platform& platform) : platform_(platform) {
    Node root;
    root.handle = platform.configmg().root();
    nodes_.push_back(root);
  }

  int add(int parent, std::optional<std::string> className, std::optional<std::string> portName) {
    auto& cm = platform_.configmg();
    Node n;
    n.parent = parent;
    n.handle = cm.createNode(nodes_[parent].handle, "FUZZ\\NODE\\" + std::to_string(nodes_.size()));
    const std::string key = cm.hardwareKey(n.handle);
    if (className) {
      platform_.registry().set(key, "Class", REG_SZ, className->data(), className->size());
      n.className = className->substr(0, className->find('\0'));
    }
    if (portName) {
      platform_.registry().set(key, "PortName", REG_SZ, portName->data(), portName->size());
      n.portName = portName->substr(0, portName->find('\0'));
    }
    nodes_.push_back(n);
    const int index = static_cast<int>(nodes_.size()) - 1;
    nodes_[parent].children.push_back(index);
    return index;
  }

  // The lowest free number by the documented walk: a node of class Ports starts a run over
  // it and its later siblings, whose PortNames are parsed; the walk goes on below the run's
  // last sibling.
  int modelFreeNumber(bool skip) const {
    bool used[256] = {};
    int node = 0;
    for (;;) {
      int current = node;
      if (isPortNode(node)) {
        const auto& siblings = siblingsOf(node);
        std::size_t i = position(node);
        for (; i < siblings.size(); ++i) record(siblings[i], used);
        current = siblings.back();
      }
      const int next = nextOf(current);
      if (next < 0) break;
      node = next;
    }
    for (int n = 1; n <= 254; ++n) {
      if (used[n]) continue;
      if (skip) {
        skip = false;
        continue;
      }
      return n;
    }
    return 255;
  }

  DEVNODE handle(int i) const { return nodes_[i].handle; }
  std::size_t size() const { return nodes_.size(); }

 private:
  bool isPortNode(int i) const {
    const auto& c = nodes_[i].className;
    return c && c->size() + 1 <= 8 && ModelStartsNoCase(*c, "PORTS");
  }
  const std::vector<int>& siblingsOf(int i) const {
    static const std::vector<int> root{0};
    return nodes_[i].parent < 0 ? root : nodes_[nodes_[i].parent].children;
  }
  std::size_t position(int i) const {
    const auto& s = siblingsOf(i);
    for (std::size_t k = 0; k < s.size(); ++k)
      if (s[k] == i) return k;
    Fail("tree model");
  }
  void record(int i, bool* used) const {
    const auto& name = nodes_[i].portName;
    if (!name || name->size() + 1 > 16) return;
    if (!ModelStartsNoCase(*name, "COM")) return;
    // Every character after COM counts as its code minus that of '0', whatever it is
    // (characters are signed bytes, as in the driver's build).
    auto digit = [&](std::size_t k) { return static_cast<long>(static_cast<signed char>((*name)[k])) - '0'; };
    long number = 0;
    switch (name->size()) {
      case 4: number = digit(3); break;
      case 5: number = 10 * digit(3) + digit(4); break;
      case 6: number = 100 * digit(3) + 10 * digit(4) + digit(5); break;
      default: return;
    }
    if (number >= 1 && number <= 254) used[number] = true;
  }
  int nextOf(int i) const {
    if (!nodes_[i].children.empty()) return nodes_[i].children.front();
    for (int n = i; nodes_[n].parent >= 0; n = nodes_[n].parent) {
      const auto& s = siblingsOf(n);
      const std::size_t k = position(n);
      if (k + 1 < s.size()) return s[k + 1];
    }
    return -1;
  }

  Platform& platform_;
  std::vector<Node> nodes_;
};

std::optional<std::string> Value(FuzzedDataProvider& in) {
  static const char* const kTypical[] = {"Ports", "PORTS", "ports", "Portsxyz", "Modem", "COM1", "com7",
                                         "COM12", "COM254", "COM255", "COM0", "COM300", "LPT1", "COM1234",
                                         "COM9z", "CO"};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::nullopt;
    case 1: return std::string(kTypical[in.ConsumeIntegralInRange<int>(0, 15)]);
    case 2: return "COM" + in.ConsumeRandomLengthString(6);
    default: return in.ConsumeRandomLengthString(20);
  }
}

void CheckStrings(FuzzedDataProvider& in, Platform& platform) {
  const std::string text = in.ConsumeRandomLengthString(300);
  const std::string c = text.substr(0, text.find('\0'));

  // MfStripInstance.
  char* s = Exact(c);
  MfStripInstance(s);
  const std::string stripped = s;
  if (stripped != ModelStrip(c)) Fail("MfStripInstance differs from the two passes", c, stripped);
  if (stripped.size() > c.size()) Fail("MfStripInstance grew the string", c, stripped);
  for (char ch : stripped)
    if (!IsHex(ch)) Fail("MfStripInstance left a non-hex character", c, stripped);
  MfStripInstance(s);
  if (stripped != s) Fail("MfStripInstance is not idempotent", stripped, s);
  std::free(s);

  // MfIsComName / MfIsPortsClass on the same text.
  char* t = Exact(c);
  if ((MfIsComName(t) != 0) != ModelStartsNoCase(c, "COM")) Fail("MfIsComName", c);
  if ((MfIsPortsClass(t) != 0) != ModelStartsNoCase(c, "PORTS")) Fail("MfIsPortsClass", c);
  std::free(t);

  // MfBuildDeviceId and MfSetChildNumber.
  const std::size_t slash = c.rfind('\\');
  const std::string head = slash == std::string::npos ? "" : c.substr(0, slash + 1);
  const std::string instance = slash == std::string::npos ? c : c.substr(slash + 1);
  const bool failAllocation = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  if (failAllocation) platform.faults().failNth(qx::sim::win9x::Site::Heap, 1);
  char* key = Exact(c);
  char* sentinel = reinterpret_cast<char*>(std::uintptr_t{0x5A5A});
  char* id = sentinel;
  const CONFIGRET r = MfBuildDeviceId(key, &id);
  platform.faults().clear(qx::sim::win9x::Site::Heap);
  if (std::string(key) != head + ModelStrip(instance)) Fail("MfBuildDeviceId: key name after the call", c, key);
  std::free(key);
  if (failAllocation) {
    if (r != CR_OUT_OF_MEMORY || id != sentinel) Fail("MfBuildDeviceId without memory", c);
    return;
  }
  if (r != CR_SUCCESS || id == sentinel || id == nullptr) Fail("MfBuildDeviceId failed", c);
  const std::string expected = std::string("PCI20\\*PNP0501\\") + ModelStrip(instance) + "00";
  if (expected != id) Fail("MfBuildDeviceId: id", c, id);
  const DWORD number = in.ConsumeIntegralInRange<DWORD>(0, 255);
  if (MfSetChildNumber(id, number) != CR_SUCCESS) Fail("MfSetChildNumber result");
  static const char kHex[] = "0123456789ABCDEF";
  std::string numbered = expected;
  numbered[numbered.size() - 2] = kHex[number >> 4];
  numbered[numbered.size() - 1] = kHex[number & 15];
  if (numbered != id) Fail("MfSetChildNumber", numbered, id);
  _HeapFree(id, 0);
}

void CheckComNumbers(FuzzedDataProvider& in, Platform& platform) {
  Tree tree(platform);
  const int containers = in.ConsumeIntegralInRange<int>(1, 3);
  for (int k = 0; k < containers; ++k) {
    const int container = tree.add(0, Value(in), std::nullopt);
    const int children = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < children; ++i) {
      const int child = tree.add(container, Value(in), Value(in));
      if (in.ConsumeIntegralInRange<int>(0, 4) == 0) tree.add(child, Value(in), Value(in));
    }
  }

  const bool skip = in.ConsumeBool();
  const BYTE free = MfFindFreeComNumber(skip ? 1 : 0);
  const int model = tree.modelFreeNumber(skip);
  if (free != model) Fail("MfFindFreeComNumber differs from the documented scan", std::to_string(free), std::to_string(model));
  if (free < 1 || free > 255) Fail("MfFindFreeComNumber out of range", std::to_string(free));

  // A new child without a PortName is numbered with what the scan gives.
  const int parent = in.ConsumeIntegralInRange<int>(0, static_cast<int>(tree.size()) - 1);
  const int child = tree.add(parent, std::nullopt, std::nullopt);
  const int n = tree.modelFreeNumber(false);
  MfComCounter = in.ConsumeBool() ? 0 : in.ConsumeIntegral<DWORD>();
  const bool first = MfComCounter == 0;
  MfAssignComNumber(tree.handle(child));
  const std::string key = platform.configmg().hardwareKey(tree.handle(child));
  auto& reg = platform.registry();
  const std::string name = "COM" + std::to_string(n);
  const std::string friendly = "PCI2x/PE2x Com Port(" + name + ")";
  const auto portName = reg.get(key, "PortName");
  const auto mf = reg.get(key, "MF");
  const auto friendlyName = reg.get(key, "FriendlyName");
  if (!portName || std::string(portName->data.begin(), portName->data.end()) != name)
    Fail("MfAssignComNumber: PortName", name);
  if (!mf || std::string(mf->data.begin(), mf->data.end()) != (first ? "Device0" : "Device1"))
    Fail("MfAssignComNumber: MF");
  if (!friendlyName || std::string(friendlyName->data.begin(), friendlyName->data.end()) != friendly)
    Fail("MfAssignComNumber: FriendlyName", friendly);
  if (MfComCounter != static_cast<DWORD>(n) + 1) Fail("MfComCounter", std::to_string(MfComCounter));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qx::sim::win9x::Settings settings;
  settings.arenaBytes = std::size_t{1} << 20;
  Platform platform(settings);
  qx::sim::win9x::CurrentPlatform current(platform);
  CheckStrings(in, platform);
  CheckComNumbers(in, platform);
  return 0;
}
