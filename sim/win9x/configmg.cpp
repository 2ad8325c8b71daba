/*
 * Models the Configuration Manager's device tree: nodes addressed by handle, their registry keys,
 * resource configurations and registered callbacks. Service methods return CR_ codes and can be
 * made to fail through faults_, while the simulator's own accessors treat an unknown node as
 * fatal. An enumeration pass clears the children's marks, lets createDevNode mark the devices it
 * finds again, and then removes the children left unmarked. Registered handlers are stored on
 * their node, or in arbitrators_, and run only through the call methods and setup.
 */
#include "sim/win9x/configmg.h"

#include <cstdio>
#include <cstring>

#include "sim/core/fatal.h"

namespace qx::sim::win9x {

// The root is the one node created without a parent, and a parent of 0 is how the tree methods
// recognize it. It is entered directly, so no registry key is created for it here.
ConfigMg::ConfigMg(Registry& registry, Faults& faults) : registry_(registry), faults_(faults) {
  root_ = nextNode_++;
  nodes_[root_].id = kRootId;
}

ConfigMg::Node* ConfigMg::node(DEVNODE n) {
  auto it = nodes_.find(n);
  return it == nodes_.end() ? nullptr : &it->second;
}
const ConfigMg::Node* ConfigMg::node(DEVNODE n) const {
  auto it = nodes_.find(n);
  return it == nodes_.end() ? nullptr : &it->second;
}
// For callers inside the simulator, where a bad handle is a programming error. The services use
// node() instead and turn null into CR_INVALID_DEVNODE.
ConfigMg::Node& ConfigMg::mustNode(DEVNODE n, const char* who) {
  Node* p = node(n);
  if (!p) fatal("%s: %#x is not a device node", who, n);
  return *p;
}
const ConfigMg::Node& ConfigMg::mustNode(DEVNODE n, const char* who) const {
  const Node* p = node(n);
  if (!p) fatal("%s: %#x is not a device node", who, n);
  return *p;
}

// --- keys and values -----------------------------------------------------------

std::string ConfigMg::hardwareKey(DEVNODE n) const { return "Enum\\" + mustNode(n, "ConfigMg::hardwareKey").id; }

// The Driver value under the hardware key links a device to its software key. If it is absent and
// create is set, the first unused number below the device's class is taken: with Ports\0000 and
// Ports\0001 present, the device gets Ports\0002. Without a Class value the class is Unknown.
std::optional<std::string> ConfigMg::softwareKey(DEVNODE n, bool create) {
  const std::string hw = hardwareKey(n);
  if (auto driver = registry_.getString(hw, "Driver")) return kClassRoot + *driver;
  if (!create) return std::nullopt;
  const std::string cls = registry_.getString(hw, "Class").value_or("Unknown");
  for (unsigned i = 0;; ++i) {
    char leaf[8];
    std::snprintf(leaf, sizeof leaf, "%04u", i);
    const std::string driver = cls + "\\" + leaf;
    if (registry_.keyExists(kClassRoot + driver)) continue;
    // Storing the link makes the choice permanent: the next call returns at the first lookup
    // instead of taking another number.
    registry_.setString(hw, "Driver", driver);
    registry_.createKey(kClassRoot + driver);
    return kClassRoot + driver;
  }
}

// Empty only for a software key that does not exist while create is false. Callers that pass true
// therefore use the result without testing it. A null or empty subKey means the device's key
// itself.
std::optional<std::string> ConfigMg::keyOf(DEVNODE n, const char* subKey, ULONG flags, bool create) {
  std::optional<std::string> k;
  if (flags & CM_REGISTRY_SOFTWARE)
    k = softwareKey(n, create);
  else
    k = hardwareKey(n);
  if (k && subKey && *subKey) *k += std::string("\\") + subKey;
  return k;
}

// Uses length both ways: the buffer's capacity on entry, the size needed or written on return. A
// wrong type or a short buffer updates it as well, but leaves the buffer untouched.
CONFIGRET ConfigMg::readValue(DEVNODE n, const char* subKey, const char* name, DWORD expectedType, void* buffer,
                              ULONG* length, ULONG flags) {
  if (!node(n)) return CR_INVALID_DEVNODE;
  if (!length || !name) return CR_INVALID_POINTER;
  if (faults_.failing(Service::ReadRegistryValue)) return CR_REGISTRY_ERROR;
  // Reading must not assign a software key, so a device without one simply has no value.
  const auto key = keyOf(n, subKey, flags, false);
  if (!key) return CR_NO_SUCH_VALUE;
  const auto v = registry_.get(*key, name);
  if (!v) return CR_NO_SUCH_VALUE;
  const ULONG stored = static_cast<ULONG>(v->data.size());
  if (v->type != expectedType) {
    *length = stored;
    return CR_WRONG_TYPE;
  }
  // A string needs one byte more than is stored, for the terminator added below: 4 stored bytes
  // need a buffer of 5.
  const ULONG needed = v->type == REG_SZ ? stored + 1 : stored;
  if (*length < needed) {
    *length = needed;
    return CR_BUFFER_SMALL;
  }
  // Tested only after the size, so a caller can pass a null buffer with length 0 to learn the size
  // through CR_BUFFER_SMALL.
  if (!buffer) return CR_INVALID_POINTER;
  if (stored) std::memcpy(buffer, v->data.data(), stored);
  if (v->type == REG_SZ) static_cast<char*>(buffer)[stored] = 0;
  *length = needed;
  return CR_SUCCESS;
}

CONFIGRET ConfigMg::writeValue(DEVNODE n, const char* subKey, const char* name, DWORD type, const void* data,
                               ULONG length, ULONG flags) {
  if (!node(n)) return CR_INVALID_DEVNODE;
  if (!name || (!data && length)) return CR_INVALID_POINTER;
  // The injected failure comes before keyOf(), which could otherwise leave a new software key
  // behind for a write that did not happen.
  if (faults_.failing(Service::WriteRegistryValue)) return CR_REGISTRY_ERROR;
  // The first write to a software key also assigns the device its number under the class.
  const auto key = keyOf(n, subKey, flags, true);
  registry_.set(*key, name, type, data, length);
  return CR_SUCCESS;
}

// Reports the length without the terminator, whereas key() needs room for it: a path of 12
// characters reports 12 and takes a 13-byte buffer. Like key(), it creates a missing software key,
// so both calls describe the same path.
CONFIGRET ConfigMg::keySize(ULONG* length, DEVNODE n, const char* subKey, ULONG flags) {
  if (!node(n)) return CR_INVALID_DEVNODE;
  if (!length) return CR_INVALID_POINTER;
  if (faults_.failing(Service::GetDevNodeKeySize)) return CR_REGISTRY_ERROR;
  const auto k = keyOf(n, subKey, flags, true);
  *length = static_cast<ULONG>(k->size());
  return CR_SUCCESS;
}

CONFIGRET ConfigMg::key(DEVNODE n, const char* subKey, char* buffer, ULONG length, ULONG flags) {
  if (!node(n)) return CR_INVALID_DEVNODE;
  if (!buffer) return CR_INVALID_POINTER;
  if (faults_.failing(Service::GetDevNodeKey)) return CR_REGISTRY_ERROR;
  const auto k = keyOf(n, subKey, flags, true);
  if (length < k->size() + 1) return CR_BUFFER_SMALL;
  std::memcpy(buffer, k->c_str(), k->size() + 1);
  return CR_SUCCESS;
}

// --- the tree ----------------------------------------------------------------------

CONFIGRET ConfigMg::getParent(DEVNODE* out, DEVNODE n) {
  const Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (!out) return CR_INVALID_POINTER;
  if (faults_.failing(Service::GetParent)) return CR_NO_SUCH_DEVNODE;
  // The root has no parent and gives the same code as the injected failure above.
  if (!p->parent) return CR_NO_SUCH_DEVNODE;
  *out = p->parent;
  return CR_SUCCESS;
}

// Together with getSibling this walks the children in the order they were created;
// CR_NO_SUCH_DEVNODE ends the walk.
CONFIGRET ConfigMg::getChild(DEVNODE* out, DEVNODE n) {
  const Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (!out) return CR_INVALID_POINTER;
  if (p->children.empty()) return CR_NO_SUCH_DEVNODE;
  *out = p->children.front();
  return CR_SUCCESS;
}

CONFIGRET ConfigMg::getSibling(DEVNODE* out, DEVNODE n) {
  const Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (!out) return CR_INVALID_POINTER;
  if (!p->parent) return CR_NO_SUCH_DEVNODE;
  const auto& sibs = nodes_.at(p->parent).children;
  // Stops one short of the end, so the last child is never matched and falls through to
  // CR_NO_SUCH_DEVNODE. Writing the bound as i + 1 also avoids wrapping below zero on an empty
  // list.
  for (std::size_t i = 0; i + 1 < sibs.size(); ++i)
    if (sibs[i] == n) {
      *out = sibs[i + 1];
      return CR_SUCCESS;
    }
  return CR_NO_SUCH_DEVNODE;
}

// Compares folded ids over the whole tree, not below one parent. createNode relies on this to keep
// ids unique regardless of case.
std::optional<DEVNODE> ConfigMg::find(const std::string& id) const {
  const std::string f = Registry::fold(id);
  for (auto& [h, n] : nodes_)
    if (Registry::fold(n.id) == f) return h;
  return std::nullopt;
}

CONFIGRET ConfigMg::locate(DEVNODE* out, const char* deviceId) {
  if (!out) return CR_INVALID_POINTER;
  if (faults_.failing(Service::LocateDevNode)) return CR_NO_SUCH_DEVNODE;
  // A null or empty id asks for the root.
  if (!deviceId || !*deviceId) {
    *out = root_;
    return CR_SUCCESS;
  }
  const auto n = find(deviceId);
  if (!n) return CR_NO_SUCH_DEVNODE;
  *out = *n;
  return CR_SUCCESS;
}

const std::string& ConfigMg::deviceId(DEVNODE n) const { return mustNode(n, "ConfigMg::deviceId").id; }
DEVNODE ConfigMg::parentOf(DEVNODE n) const { return mustNode(n, "ConfigMg::parentOf").parent; }
std::vector<DEVNODE> ConfigMg::children(DEVNODE n) const { return mustNode(n, "ConfigMg::children").children; }
bool ConfigMg::marked(DEVNODE n) const { return mustNode(n, "ConfigMg::marked").mark; }

// Strict form for the simulator: a duplicate id is fatal, while createDevNode hands back the
// existing node. Both the parent's child list and the node's parent field must be set, since the
// walks use one or the other.
DEVNODE ConfigMg::createNode(DEVNODE parent, const std::string& deviceId) {
  Node& p = mustNode(parent, "ConfigMg::createNode");
  if (find(deviceId)) fatal("ConfigMg::createNode: a device node %s exists already", deviceId.c_str());
  const DEVNODE h = nextNode_++;
  p.children.push_back(h);
  Node& n = nodes_[h];
  n.id = deviceId;
  n.parent = parent;
  registry_.createKey("Enum\\" + deviceId);
  return h;
}

CONFIGRET ConfigMg::createDevNode(DEVNODE* out, const char* deviceId, DEVNODE parent, ULONG) {
  if (!out || !deviceId) return CR_INVALID_POINTER;
  if (!node(parent)) return CR_INVALID_DEVNODE;
  if (!*deviceId) return CR_INVALID_DEVICE_ID;
  // An existing node is returned wherever it sits in the tree, even below another parent, and is
  // marked so that the sweep keeps it. This precedes the injected failure, which therefore affects
  // only new nodes.
  if (auto existing = find(deviceId)) {
    *out = *existing;
    nodes_.at(*existing).mark = true;
    return CR_ALREADY_SUCH_DEVNODE;
  }
  if (faults_.failing(Service::CreateDevNode)) return CR_OUT_OF_MEMORY;
  *out = createNode(parent, deviceId);
  return CR_SUCCESS;
}

// Removes the subtree from the bottom up: for a node A with child B, the callback runs for B and
// then for A. Handles are not given out again, because nextNode_ only grows.
void ConfigMg::removeNode(DEVNODE n) {
  Node& victim = mustNode(n, "ConfigMg::removeNode");
  if (n == root_) fatal("ConfigMg::removeNode: the root cannot be removed");
  // Iterates over a copy, because each recursive call erases the child from victim.children.
  for (DEVNODE c : std::vector<DEVNODE>(victim.children)) removeNode(c);
  // Called while the node is still in the tree, so the callback can still look up its id, parent
  // and configuration.
  if (onRemove_) onRemove_(n);
  auto& sibs = nodes_.at(nodes_.at(n).parent).children;
  std::erase(sibs, n);
  // Arbitrators are kept in one list outside the nodes, so those of this node have to be dropped
  // separately or their handlers could still be called.
  std::erase_if(arbitrators_, [&](const Arbitrator& a) { return a.node == n; });
  nodes_.erase(n);
}

// Touches direct children only; grandchildren keep their marks.
CONFIGRET ConfigMg::resetChildrenMarks(DEVNODE n) {
  Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::ResetChildrenMarks)) return CR_FAILURE;
  for (DEVNODE c : p->children) nodes_.at(c).mark = false;
  return CR_SUCCESS;
}

CONFIGRET ConfigMg::removeUnmarkedChildren(DEVNODE n) {
  Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::RemoveUnmarkedChildren)) return CR_FAILURE;
  // Works on a copy, since removeNode shortens the list. An unmarked child takes its whole subtree
  // along, whatever the marks below it.
  for (DEVNODE c : std::vector<DEVNODE>(p->children))
    if (!nodes_.at(c).mark) removeNode(c);
  return CR_SUCCESS;
}

// --- configurations --------------------------------------------------------------------

CONFIGRET ConfigMg::getAllocLogConf(CMCONFIG* out, DEVNODE n) {
  const Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (!out) return CR_INVALID_POINTER;
  if (faults_.failing(Service::GetAllocLogConf)) return CR_FAILURE;
  // A node has no allocation until setAllocConfig or allocateFromBasic gives it one, and none
  // again after clearAllocConfig.
  if (!p->alloc) return CR_NO_MORE_LOG_CONF;
  *out = *p->alloc;
  return CR_SUCCESS;
}

void ConfigMg::setAllocConfig(DEVNODE n, const CMCONFIG& config) { mustNode(n, "ConfigMg::setAllocConfig").alloc = config; }
void ConfigMg::clearAllocConfig(DEVNODE n) { mustNode(n, "ConfigMg::clearAllocConfig").alloc.reset(); }
std::optional<CMCONFIG> ConfigMg::allocConfig(DEVNODE n) const { return mustNode(n, "ConfigMg::allocConfig").alloc; }
const std::vector<ConfigMg::LogConf>& ConfigMg::logConfs(DEVNODE n) const {
  return mustNode(n, "ConfigMg::logConfs").logConfs;
}

CONFIGRET ConfigMg::addEmptyLogConf(LOG_CONF* out, DEVNODE n, PRIORITY priority, ULONG flags) {
  Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::AddEmptyLogConf)) return CR_OUT_OF_MEMORY;
  // The counter is shared with addResDes, so a configuration handle and a resource handle never
  // have the same value.
  const LOG_CONF h = nextHandle_++;
  p->logConfs.push_back({h, priority, flags, {}});
  if (out) *out = h;
  return CR_SUCCESS;
}

// The handle does not say which node it belongs to, so the configurations of all nodes are
// searched. A call with an unknown handle ends in CR_INVALID_LOG_CONF and is not counted as a
// fault site.
CONFIGRET ConfigMg::addResDes(RES_DES* out, LOG_CONF logConf, RESOURCEID type, const void* data, ULONG length,
                              ULONG) {
  if (!data && length) return CR_INVALID_POINTER;
  for (auto& [h, n] : nodes_)
    for (auto& lc : n.logConfs)
      if (lc.handle == logConf) {
        // Evaluated into a variable of its own so that the count advances even when the service
        // fault alone would refuse the call.
        const bool counted = faults_.shouldFail(Site::ResDes);  // every call counts
        if (counted || faults_.failing(Service::AddResDes)) return CR_OUT_OF_MEMORY;
        const RES_DES r = nextHandle_++;
        const auto* b = static_cast<const std::uint8_t*>(data);
        // The data is copied, so the caller may reuse its buffer. Null data with length 0 gives an
        // empty resource.
        lc.resources.push_back({r, type, std::vector<std::uint8_t>(b, b + length)});
        if (out) *out = r;
        return CR_SUCCESS;
      }
  return CR_INVALID_LOG_CONF;
}

// Builds the allocation from the first configuration whose flags are exactly BASIC_LOG_CONF,
// taking the lowest address of each memory range and the stated interrupt. It does not look for
// conflicts with other nodes. Without such a configuration it returns false and leaves the current
// allocation as it was.
bool ConfigMg::allocateFromBasic(DEVNODE n) {
  Node& p = mustNode(n, "ConfigMg::allocateFromBasic");
  const LogConf* basic = nullptr;
  for (auto& lc : p.logConfs)
    if (lc.flags == BASIC_LOG_CONF) {
      basic = &lc;
      break;
    }
  if (!basic) return false;
  CMCONFIG c{};
  for (auto& r : basic->resources) {
    if (r.type == ResType_Mem && r.data.size() >= sizeof(MEM_DES)) {
      // Copied out because the byte vector gives no alignment guarantee for the structure.
      MEM_DES d;
      std::memcpy(&d, r.data.data(), sizeof d);
      for (unsigned i = 0; i < d.MD_Count && c.wNumMemWindows < MAX_MEM_REGISTERS; ++i) {
        // MD_Count comes from the caller and may claim more ranges than the data holds: with a
        // count of 2 but bytes for one range, only one window is filled. The loop condition
        // likewise stops at the capacity of the window arrays.
        if (r.data.size() < sizeof(MEM_DES) + (i + 1) * sizeof(MEM_RANGE)) break;
        MEM_RANGE m;
        std::memcpy(&m, r.data.data() + sizeof(MEM_DES) + i * sizeof(MEM_RANGE), sizeof m);
        c.dMemBase[c.wNumMemWindows] = m.MR_Min;
        c.dMemLength[c.wNumMemWindows] = m.MR_nBytes;
        c.wMemAttrib[c.wNumMemWindows] = m.MR_Flags;
        ++c.wNumMemWindows;
      }
    } else if (r.type == ResType_IRQ && r.data.size() >= sizeof(IRQ_DES) && c.wNumIRQs < MAX_IRQS) {
      IRQ_DES d;
      std::memcpy(&d, r.data.data(), sizeof d);
      // The configuration holds interrupt numbers as bytes, so only the low 8 bits are kept.
      c.bIRQRegisters[c.wNumIRQs] = static_cast<BYTE>(d.IRQD_Alloc_Num);
      c.bIRQAttrib[c.wNumIRQs] = static_cast<BYTE>(d.IRQD_Flags);
      ++c.wNumIRQs;
    }
  }
  // Replaces the previous allocation as a whole. A basic configuration without usable resources
  // still succeeds, with zero windows and interrupts.
  p.alloc = c;
  return true;
}

// --- handlers ------------------------------------------------------------------------

CONFIGRET ConfigMg::registerEnumerator(DEVNODE n, CMENUMHANDLER handler, ULONG flags) {
  Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::RegisterEnumerator)) return CR_FAILURE;
  // Kept apart from the handler, because a null handler still counts as a registration:
  // hasEnumerator is then true, while callEnumerator answers CR_DEFAULT.
  p->hasEnumerator = true;
  p->enumerator = handler;
  p->enumeratorFlags = flags;
  return CR_SUCCESS;
}

// A node has one driver entry, so registering again replaces the handler, reference data and
// flags.
CONFIGRET ConfigMg::registerDeviceDriver(DEVNODE n, CMCONFIGHANDLER handler, ULONG refData, ULONG flags) {
  Node* p = node(n);
  if (!p) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::RegisterDeviceDriver)) return CR_FAILURE;
  p->hasDriver = true;
  p->driver = handler;
  p->driverRef = refData;
  p->driverFlags = flags;
  return CR_SUCCESS;
}

CONFIGRET ConfigMg::registerArbitrator(REGISTERID* id, RESOURCEID type, CMARBHANDLER handler, ULONG dataSize,
                                       DEVNODE n, ULONG) {
  if (!node(n)) return CR_INVALID_DEVNODE;
  if (faults_.failing(Service::RegisterArbitrator)) return CR_FAILURE;
  // The same node, resource type and handler share one entry: a repeat raises its count and
  // returns the same id, and the new dataSize is ignored. A difference in any of the three makes a
  // new arbitrator.
  for (auto& a : arbitrators_)
    if (a.node == n && a.type == type && a.handler == handler) {
      ++a.registrations;
      if (id) *id = a.id;
      return CR_SUCCESS;
    }
  arbitrators_.push_back({nextArbitrator_++, type, handler, dataSize, n, 1});
  if (id) *id = arbitrators_.back().id;
  return CR_SUCCESS;
}

bool ConfigMg::hasEnumerator(DEVNODE n) const { return mustNode(n, "ConfigMg::hasEnumerator").hasEnumerator; }
bool ConfigMg::hasDeviceDriver(DEVNODE n) const { return mustNode(n, "ConfigMg::hasDeviceDriver").hasDriver; }
ULONG ConfigMg::deviceDriverFlags(DEVNODE n) const { return mustNode(n, "ConfigMg::deviceDriverFlags").driverFlags; }
CMCONFIGHANDLER ConfigMg::deviceDriverHandler(DEVNODE n) const {
  return mustNode(n, "ConfigMg::deviceDriverHandler").driver;
}
ULONG ConfigMg::deviceDriverRefData(DEVNODE n) const { return mustNode(n, "ConfigMg::deviceDriverRefData").driverRef; }
ULONG ConfigMg::enumeratorFlags(DEVNODE n) const { return mustNode(n, "ConfigMg::enumeratorFlags").enumeratorFlags; }

// The handler belongs to the node on, usually the parent, while about is the device the call
// concerns; it receives both in that order.
CONFIGRET ConfigMg::callEnumerator(DEVNODE on, CONFIGFUNC function, DEVNODE about, SUBCONFIGFUNC sub, ULONG flags) {
  const Node& p = mustNode(on, "ConfigMg::callEnumerator");
  if (!p.hasEnumerator || !p.enumerator) return CR_DEFAULT;
  return p.enumerator(function, sub, on, about, flags);
}

CONFIGRET ConfigMg::callDeviceDriver(DEVNODE n, CONFIGFUNC function, SUBCONFIGFUNC sub, ULONG flags) {
  const Node& p = mustNode(n, "ConfigMg::callDeviceDriver");
  if (!p.hasDriver || !p.driver) return CR_DEFAULT;
  // The reference data given at registration is passed back, so one handler can serve several
  // devices.
  return p.driver(function, sub, n, p.driverRef, flags);
}

// The parent's enumerator runs before the child's own driver. Only the enumerator's result is
// returned; the driver's is dropped. For the root there is no enumerator to ask, so the result is
// CR_DEFAULT.
CONFIGRET ConfigMg::setup(DEVNODE child) {
  const DEVNODE parent = parentOf(child);
  const CONFIGRET r = parent ? callEnumerator(parent, CONFIG_SETUP, child) : CR_DEFAULT;
  callDeviceDriver(child, CONFIG_SETUP);
  return r;
}

// Returns copies, so the list stays usable when arbitrators are registered or removed afterwards.
std::vector<ConfigMg::Arbitrator> ConfigMg::arbitrators(DEVNODE n) const {
  std::vector<Arbitrator> out;
  for (auto& a : arbitrators_)
    if (a.node == n) out.push_back(a);
  return out;
}

// The id must belong to a current registration: one whose node has been removed is fatal, whereas
// an entry with a null handler answers CR_DEFAULT.
CONFIGRET ConfigMg::callArbitrator(REGISTERID id, ARBFUNC function, DEVNODE n, NODELIST_HEADER list) {
  for (auto& a : arbitrators_)
    if (a.id == id) return a.handler ? a.handler(function, 0, n, list) : CR_DEFAULT;
  fatal("ConfigMg::callArbitrator: no arbitrator %u", id);
}

}  // namespace qx::sim::win9x
