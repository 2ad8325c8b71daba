// Fault injection for the drivers' failure paths: counted sites that fail on
// chosen calls, and named services that fail while switched on.
#pragma once
#include <array>
#include <cstdint>

namespace qx::sim::win9x {

enum class Site {
  Heap,       // _HeapAllocate and _HeapReAllocate
  ListNode,   // List_Allocate
  ListCreate, // List_Create
  ResDes,     // _CONFIGMG_Add_Res_Des answers CR_OUT_OF_MEMORY: a child's memory range
              // and its interrupt are separate calls, so one can fail without the other
  kCount
};

enum class Service {
  VcommAbsent,           // VCOMM_Get_Version answers 0
  GetParent,             // _CONFIGMG_Get_Parent fails
  GetAllocLogConf,       // _CONFIGMG_Get_Alloc_Log_Conf fails
  MapPhysToLinear,       // _MapPhysToLinear answers 0xFFFFFFFF
  VirtualizeIrq,         // VPICD_Virtualize_IRQ answers 0
  ContentionRefused,     // the contention handler refuses every acquire
  NoContentionHandler,   // _VCOMM_Get_Contention_Handler answers 0
  NoContentionResource,  // _VCOMM_Map_Name_To_Resource answers 0
  RegisterPortDriver,    // _VCOMM_Register_Port_Driver answers FALSE, nothing registered
  AddPort,               // _VCOMM_Add_Port answers FALSE, the name stays unknown to VCOMM
  CreateDevNode,         // _CONFIGMG_Create_DevNode answers CR_OUT_OF_MEMORY
  AddEmptyLogConf,       // _CONFIGMG_Add_Empty_Log_Conf answers CR_OUT_OF_MEMORY
  AddResDes,             // _CONFIGMG_Add_Res_Des answers CR_OUT_OF_MEMORY
  GetDevNodeKeySize,     // _CONFIGMG_Get_DevNode_Key_Size answers CR_REGISTRY_ERROR
  GetDevNodeKey,         // _CONFIGMG_Get_DevNode_Key answers CR_REGISTRY_ERROR
  LocateDevNode,         // _CONFIGMG_Locate_DevNode answers CR_NO_SUCH_DEVNODE
  RegisterEnumerator,    // _CONFIGMG_Register_Enumerator answers CR_FAILURE
  RegisterDeviceDriver,  // _CONFIGMG_Register_Device_Driver answers CR_FAILURE
  RegisterArbitrator,    // _CONFIGMG_Register_Arbitrator answers CR_FAILURE
  ResetChildrenMarks,    // _CONFIGMG_Reset_Children_Marks answers CR_FAILURE, marks untouched
  RemoveUnmarkedChildren,  // _CONFIGMG_Remove_Unmarked_Children answers CR_FAILURE, removes nothing
  ReadRegistryValue,     // _CONFIGMG_Read_Registry_Value answers CR_REGISTRY_ERROR
  WriteRegistryValue,    // _CONFIGMG_Write_Registry_Value answers CR_REGISTRY_ERROR
  SetGlobalTimeOut,      // Set_Global_Time_Out schedules nothing and answers 0
  kCount
};

class Faults {
 public:
  // Fails calls n .. n+count-1 of the site, counted from now (n = 1: the next).
  void failNth(Site site, std::uint64_t n, std::uint64_t count = 1) {
    auto& s = sites_[index(site)];
    s.failFrom = s.calls + n;
    s.failTo = s.failFrom + count;
  }
  void clear(Site site) { sites_[index(site)].failFrom = sites_[index(site)].failTo = 0; }
  // Counts one call of the site; true when this call is to fail.
  bool shouldFail(Site site) {
    auto& s = sites_[index(site)];
    ++s.calls;
    const bool fail = s.calls >= s.failFrom && s.calls < s.failTo;
    if (fail) ++s.failed;
    return fail;
  }
  std::uint64_t calls(Site site) const { return sites_[index(site)].calls; }
  std::uint64_t failed(Site site) const { return sites_[index(site)].failed; }

  void set(Service s, bool failing = true) { services_[index(s)] = failing; }
  bool failing(Service s) const { return services_[index(s)]; }

  void reset() {
    sites_ = {};
    services_ = {};
  }

 private:
  template <class E>
  static constexpr std::size_t index(E e) {
    return static_cast<std::size_t>(e);
  }
  struct Counter {
    std::uint64_t calls = 0, failed = 0, failFrom = 0, failTo = 0;
  };
  std::array<Counter, static_cast<std::size_t>(Site::kCount)> sites_{};
  std::array<bool, static_cast<std::size_t>(Service::kCount)> services_{};
};

}  // namespace qx::sim::win9x
