// The communications port manager: port drivers register with it, announce
// their ports, and are reached by clients only through it and the port's
// PORTFUNCTIONS table. It also arbitrates ports between owners (contention)
// and converts between the Win32 DCB and the ring-0 _DCB.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/vcomm.h"
#include "sim/core/fatal.h"
#include "sim/win9x/arena.h"
#include "sim/win9x/faults.h"

namespace qx::sim::win9x {

class Platform;

// Ring-0 BitMask bits that carry Win32 flags with no bit of their own in the
// port driver's list (stored by the driver, not acted on).
enum : DWORD {
  kRing0DsrSensitivity = 0x0001'0000,
  kRing0TxContinueOnXoff = 0x0002'0000,
  kRing0AbortOnError = 0x0004'0000,
};

BOOL MapWin32DcbToRing0(const DCB& win32, _DCB& ring0);
BOOL MapRing0DcbToWin32(const _DCB& ring0, DCB& win32);

class Vcomm {
 public:
  static constexpr DWORD kVersion = 0x0000'0400;

  Vcomm(Platform& platform, Arena& arena, Faults& faults) : platform_(platform), arena_(arena), faults_(faults) {}
  ~Vcomm();

  // --- services the port driver calls ---
  DWORD version() const { return faults_.failing(Service::VcommAbsent) ? 0 : kVersion; }
  BOOL registerPortDriver(DRIVER_CONTROL_PROC proc);
  BOOL addPort(DWORD refData, PORT_OPEN_PROC open, const char* name);
  CONTENTION_HANDLER contentionHandler(const char* name) const;
  DWORD resourceOf(const char* name);
  DWORD contend(DWORD function, DWORD arg1, DWORD arg2, DWORD arg3, DWORD arg4);

  // --- the machine ---
  bool hasPortDriver() const { return driverControl_ != nullptr; }
  // Calls the registered DriverControl (DC_Initialize) for a device node, as
  // VCOMM does for each node bound to the port driver.
  void initializePort(DEVNODE node, DWORD allocBase, DWORD allocIrq, const std::string& portName);
  bool portAnnounced(const std::string& portName) const { return ports_.contains(key(portName)); }
  DWORD portRefData(const std::string& portName) const;

  // --- clients ---
  struct Opened {
    PortData* port = nullptr;
    LONG error = 0;
  };
  // Opens a port by name through the PortOpen its driver announced and marks
  // it open (ValidPortData = PORT_OPEN_SIGNATURE). An unknown name answers
  // IE_HARDWARE without a call.
  Opened open(const std::string& portName, DWORD vmId = 0);
  // Calls one slot of the port's PORTFUNCTIONS table, e.g.
  //   vcomm.call(port, &PORTFUNCTIONS::pPortSetup, rx, rxSize, tx, txSize);
  template <class R, class... Params, class... Args>
  R call(PortData* port, R (*PORTFUNCTIONS::*slot)(PortData*, Params...), Args&&... args) {
    static const PORTFUNCTIONS probe{};
    const auto index = static_cast<DWORD>(
        (reinterpret_cast<const char*>(&(probe.*slot)) - reinterpret_cast<const char*>(&probe)) / sizeof(void*));
    auto fn = reinterpret_cast<R (*)(PortData*, Params...)>(slotAt(port, index));
    enterPortFunction();
    if (index == kPortCloseSlot) {
      const R r = fn(port, std::forward<Args>(args)...);
      portClosed(port);
      return r;
    }
    return fn(port, std::forward<Args>(args)...);
  }

  // --- contention seen from a test ---
  // Another owner takes the port from the driver (the driver's notification
  // procedure is called with 0) and gives it back (called with 1).
  void takeByOtherOwner(const std::string& portName);
  void giveBack(const std::string& portName);
  // While set, a steal (the driver reclaiming a port the other owner holds)
  // is refused.
  void setOtherOwnerKeeps(bool keeps) { otherOwnerKeeps_ = keeps; }
  bool heldByDriver(const std::string& portName) const;
  bool heldByOtherOwner(const std::string& portName) const;
  // The dword at CONTENTION_ACTIVITY_OFFSET of the port's contention record
  // (the driver's last serviced interrupt); nothing while the port is not
  // acquired.
  std::optional<DWORD> activityTime(const std::string& portName) const;
  static DWORD ContentionHandlerEntry(DWORD function, DWORD arg1, DWORD arg2, DWORD arg3, DWORD arg4);

 private:
  struct Port {
    std::string name;
    PORT_OPEN_PROC open = nullptr;
    DWORD refData = 0;
  };
  struct Resource {
    std::string name;
    DWORD record = 0;  // linear address of the arena record of the acquire; 0 = free
    CONTENTION_NOTIFY_PROC notify = nullptr;
    DWORD notifyRef = 0;
    bool otherOwner = false;  // taken away from the driver
  };
  static std::string key(const std::string& name);
  // The address in slot `index` of the port's table; fatal when the port has no
  // table, announces fewer functions, or the slot is empty.
  void* slotAt(PortData* port, DWORD index) const;
  void enterPortFunction();
  // PortClose takes the port driver's record apart; VCOMM initialises the port
  // through DriverControl again before its next open, as it does when it
  // loads a port driver for an open.
  static constexpr DWORD kPortCloseSlot = 4;
  void portClosed(PortData* port);
  struct Init {
    DEVNODE node;
    DWORD base, irq;
  };
  std::map<std::string, Init> inits_;             // upper-case name -> how it was initialised
  std::map<PortData*, std::string> openPorts_;    // open handle -> upper-case name
  std::map<std::string, bool> closed_;            // names whose record a close destroyed
  Resource* resourceByRecord(DWORD record, const char* who);
  const Resource* resourceByName(const std::string& name) const;

  Platform& platform_;
  Arena& arena_;
  Faults& faults_;
  DRIVER_CONTROL_PROC driverControl_ = nullptr;
  std::map<std::string, Port> ports_;           // by upper-case name
  std::map<DWORD, Resource> resources_;         // by resource id
  std::map<std::string, DWORD> resourceIds_;    // upper-case name -> id
  std::map<std::string, DWORD> portRefs_;       // upper-case name -> VCOMM's reference record
  DWORD nextResource_ = 0x5243'0001;
  bool otherOwnerKeeps_ = false;
};

}  // namespace qx::sim::win9x
