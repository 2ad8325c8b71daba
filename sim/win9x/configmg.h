// The configuration manager: the device-node tree, logical and allocated
// configurations, the registry values of device nodes, and the handlers that
// enumerators, device drivers and arbitrators register.
//
// Keys of a device node: the hardware key is "Enum\" + device id; the software
// key is "System\CurrentControlSet\Services\Class\" + the node's Driver value
// (hardware key), which is given out as <Class>\NNNN the first time the
// software key is written (Class "Unknown" when the node has none). Both live
// in the Registry, not in the node, so a node created again with the same id
// finds its values again (as a later boot does).
//
// Reading a value (flags: CM_REGISTRY_HARDWARE or CM_REGISTRY_SOFTWARE):
//   absent value or key           CR_NO_SUCH_VALUE
//   stored type != expected type  CR_WRONG_TYPE, *length = stored length
//   buffer shorter than the data  CR_BUFFER_SMALL, *length = needed, buffer untouched
//   otherwise                     CR_SUCCESS, *length = bytes stored in the buffer
// A REG_SZ value needs room for its text and a terminator, which is stored.
// Writing creates or replaces the value, with the new length.
//
// Device ids compare without regard to case. The mark protocol: creating a
// child, or being told it exists already (CR_ALREADY_SUCH_DEVNODE), marks it;
// Reset_Children_Marks clears the marks of a node's children and
// Remove_Unmarked_Children removes the unmarked ones with their subtrees.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/configmg.h"
#include "sim/win9x/faults.h"
#include "sim/win9x/registry.h"

namespace qx::sim::win9x {

class ConfigMg {
 public:
  static constexpr const char* kRootId = "HTREE\\ROOT\\0";
  static constexpr const char* kClassRoot = "System\\CurrentControlSet\\Services\\Class\\";

  struct ResDes {
    RES_DES handle;
    RESOURCEID type;
    std::vector<std::uint8_t> data;
  };
  struct LogConf {
    LOG_CONF handle;
    PRIORITY priority;
    ULONG flags;
    std::vector<ResDes> resources;
  };
  struct Arbitrator {
    REGISTERID id;
    RESOURCEID type;
    CMARBHANDLER handler;
    ULONG dataSize;
    DEVNODE node;
    unsigned registrations;  // times the same handler registered it again
  };

  ConfigMg(Registry& registry, Faults& faults);

  // --- services ---
  CONFIGRET readValue(DEVNODE node, const char* subKey, const char* name, DWORD expectedType, void* buffer,
                      ULONG* length, ULONG flags);
  CONFIGRET writeValue(DEVNODE node, const char* subKey, const char* name, DWORD type, const void* data,
                       ULONG length, ULONG flags);
  CONFIGRET getParent(DEVNODE* out, DEVNODE node);
  CONFIGRET getChild(DEVNODE* out, DEVNODE node);
  CONFIGRET getSibling(DEVNODE* out, DEVNODE node);
  CONFIGRET locate(DEVNODE* out, const char* deviceId);
  CONFIGRET getAllocLogConf(CMCONFIG* out, DEVNODE node);
  CONFIGRET keySize(ULONG* length, DEVNODE node, const char* subKey, ULONG flags);
  CONFIGRET key(DEVNODE node, const char* subKey, char* buffer, ULONG length, ULONG flags);
  CONFIGRET registerEnumerator(DEVNODE node, CMENUMHANDLER handler, ULONG flags);
  CONFIGRET registerDeviceDriver(DEVNODE node, CMCONFIGHANDLER handler, ULONG refData, ULONG flags);
  CONFIGRET registerArbitrator(REGISTERID* id, RESOURCEID type, CMARBHANDLER handler, ULONG dataSize, DEVNODE node,
                               ULONG flags);
  CONFIGRET createDevNode(DEVNODE* out, const char* deviceId, DEVNODE parent, ULONG flags);
  CONFIGRET addEmptyLogConf(LOG_CONF* out, DEVNODE node, PRIORITY priority, ULONG flags);
  CONFIGRET addResDes(RES_DES* out, LOG_CONF logConf, RESOURCEID type, const void* data, ULONG length, ULONG flags);
  CONFIGRET resetChildrenMarks(DEVNODE node);
  CONFIGRET removeUnmarkedChildren(DEVNODE node);

  // --- the machine ---
  DEVNODE root() const { return root_; }
  DEVNODE createNode(DEVNODE parent, const std::string& deviceId);  // fatal when the id exists
  std::optional<DEVNODE> find(const std::string& deviceId) const;
  bool exists(DEVNODE node) const { return nodes_.contains(node); }
  const std::string& deviceId(DEVNODE node) const;
  DEVNODE parentOf(DEVNODE node) const;
  std::vector<DEVNODE> children(DEVNODE node) const;
  bool marked(DEVNODE node) const;
  void removeNode(DEVNODE node);  // with its subtree; the registry keys stay
  std::string hardwareKey(DEVNODE node) const;
  // The software key, given out on first use when `create` is set.
  std::optional<std::string> softwareKey(DEVNODE node, bool create);

  void setAllocConfig(DEVNODE node, const CMCONFIG& config);
  void clearAllocConfig(DEVNODE node);
  std::optional<CMCONFIG> allocConfig(DEVNODE node) const;
  const std::vector<LogConf>& logConfs(DEVNODE node) const;
  // Allocates the node from its first basic configuration: each memory range
  // at MR_Min with MR_nBytes, each interrupt at IRQD_Alloc_Num. False when the
  // node has no basic configuration.
  bool allocateFromBasic(DEVNODE node);

  // Handlers: calls go to what was registered. A node without the handler
  // answers CR_DEFAULT (nothing registered to ask).
  bool hasEnumerator(DEVNODE node) const;
  CONFIGRET callEnumerator(DEVNODE registeredOn, CONFIGFUNC function, DEVNODE about, SUBCONFIGFUNC sub = 0,
                           ULONG flags = 0);
  CONFIGRET enumerate(DEVNODE node) { return callEnumerator(node, CONFIG_ENUMERATE, node); }
  // CONFIG_SETUP to the parent's enumerator about the child, then to the
  // child's own driver if it has one; the enumerator's answer is returned.
  CONFIGRET setup(DEVNODE child);
  bool hasDeviceDriver(DEVNODE node) const;
  ULONG deviceDriverFlags(DEVNODE node) const;
  // What a driver registered with: the handler (null: none) and reference
  // data of the device driver, and the enumerator's flags.
  CMCONFIGHANDLER deviceDriverHandler(DEVNODE node) const;
  ULONG deviceDriverRefData(DEVNODE node) const;
  ULONG enumeratorFlags(DEVNODE node) const;
  CONFIGRET callDeviceDriver(DEVNODE node, CONFIGFUNC function, SUBCONFIGFUNC sub = 0, ULONG flags = 0);
  std::vector<Arbitrator> arbitrators(DEVNODE node) const;
  CONFIGRET callArbitrator(REGISTERID id, ARBFUNC function, DEVNODE node, NODELIST_HEADER list = 0);
  // Called before a node is removed by Remove_Unmarked_Children or removeNode.
  void onRemove(std::function<void(DEVNODE)> fn) { onRemove_ = std::move(fn); }

 private:
  struct Node {
    std::string id;
    DEVNODE parent = 0;
    std::vector<DEVNODE> children;  // sibling order = creation order
    bool mark = true;
    std::vector<LogConf> logConfs;
    std::optional<CMCONFIG> alloc;
    CMENUMHANDLER enumerator = nullptr;
    bool hasEnumerator = false;
    ULONG enumeratorFlags = 0;
    bool hasDriver = false;
    CMCONFIGHANDLER driver = nullptr;
    ULONG driverRef = 0, driverFlags = 0;
  };
  Node* node(DEVNODE n);
  const Node* node(DEVNODE n) const;
  Node& mustNode(DEVNODE n, const char* who);
  const Node& mustNode(DEVNODE n, const char* who) const;
  std::optional<std::string> keyOf(DEVNODE n, const char* subKey, ULONG flags, bool create);

  Registry& registry_;
  Faults& faults_;
  std::map<DEVNODE, Node> nodes_;
  DEVNODE root_ = 0;
  DEVNODE nextNode_ = 0x444E'0001;
  DWORD nextHandle_ = 0x4C43'0001;  // log confs and res des
  std::vector<Arbitrator> arbitrators_;
  REGISTERID nextArbitrator_ = 1;
  std::function<void(DEVNODE)> onRemove_;
};

}  // namespace qx::sim::win9x
