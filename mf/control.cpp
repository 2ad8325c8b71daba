// QXMF's frame: the device descriptor block, the control procedure, the
// registration on a board's device node and the two handlers the configuration
// manager calls afterwards.
#include "mf/mf.h"

// Dynamically loaded, offers no services to other drivers, so it has neither a
// device id nor an init order of its own.
VxD_Desc_Block QXMF_DDB = {
    0,                                  // DDB_Next
    0x040A,                             // DDB_SDK_Version 4.10
    UNDEFINED_DEVICE_ID,                // DDB_Req_Device_Number
    4,                                  // DDB_Dev_Major_Version
    10,                                 // DDB_Dev_Minor_Version
    0,                                  // DDB_Flags
    {'Q', 'X', 'M', 'F', ' ', ' ', ' ', ' '},
    UNDEFINED_INIT_ORDER,               // DDB_Init_Order
    // A plain address cast, not ProcAddr (a call): the loader reads the block
    // before any of the driver's code runs, so the 32-bit image must hold the
    // address itself.
    static_cast<DWORD>(reinterpret_cast<uintptr_t>(&MfControlProc)),  // DDB_Control_Proc
    0, 0, 0, 0, 0,                      // no V86 or protected-mode API
    0, 0,                               // no service table
};

const char QxMfModuleDescription[] = "QXMF Device (Version 4.0)";
const char* const QxMfVersionStrings[] = {"3.0.0.0", "3.0.0.0", "QVX-PCI2x/PE2x MultiFunction Driver", 0};

// The loader sends PnP_New_DevNode with the board node in Ebx and the load type in
// Edx. Only as the node's device loader does the driver take the node over; the
// answer to PnP_New_DevNode travels in *Eax, with the carry flag set.
DWORD MfControlProc(DWORD Msg, DWORD Ebx, DWORD Edx, DWORD* Eax) {
  switch (Msg) {
    case Sys_Dynamic_Device_Init:
    case Sys_Dynamic_Device_Exit:
      return VXD_SUCCESS;  // nothing set up, nothing held
    case PnP_New_DevNode:
      *Eax = (Edx == DLVXD_LOAD_DEVLOADER) ? MfRegister(Ebx) : CR_DEFAULT;
      return VXD_FAILURE;
    default:
      return VXD_SUCCESS;
  }
}

// Enumerator of the board node first: without it the node would never be asked for
// its children. The device driver registration has no handler; it only marks the
// board as removable. A failure is passed on as it is; nothing is undone.
CONFIGRET MfRegister(DEVNODE board) {
  CONFIGRET result = _CONFIGMG_Register_Enumerator(board, &MfEnumHandler, CM_REGISTER_ENUMERATOR_HARDWARE);
  if (result != CR_SUCCESS) return result;
  return _CONFIGMG_Register_Device_Driver(board, 0, 0, CM_REGISTER_DEVICE_DRIVER_REMOVABLE);
}

// The whole behaviour of the driver. The children follow the mark protocol: every
// child not found again during an enumeration is removed afterwards.
CONFIGRET MfEnumHandler(CONFIGFUNC function, SUBCONFIGFUNC subFunction, DEVNODE registeredOn, DEVNODE about,
                        ULONG flags) {
  (void)subFunction;
  (void)flags;
  switch (function) {
    case CONFIG_START:
      return CR_SUCCESS;
    case CONFIG_ENUMERATE:
      _CONFIGMG_Reset_Children_Marks(registeredOn, 0);
      MfCreateChildren(registeredOn);
      _CONFIGMG_Remove_Unmarked_Children(registeredOn, 0);
      return CR_SUCCESS;
    case CONFIG_SETUP:
      MfAssignComNumber(about);
      return CR_DEFAULT;  // let the configuration manager carry on with the child
    case CONFIG_PRESHUTDOWN:
      _CONFIGMG_Reset_Children_Marks(registeredOn, 0);
      return CR_SUCCESS;
    default:
      return CR_DEFAULT;
  }
}

// The children's memory ranges all start at the board's base and overlap each
// other and the board's window; the arbitrator accepts every request so that each
// child can reach the shared registers at the start of the window.
CONFIGRET MfArbitratorHandler(ARBFUNC function, ULONG refData, DEVNODE devNode, NODELIST_HEADER nodeList) {
  (void)function;
  (void)refData;
  (void)devNode;
  (void)nodeList;
  return CR_SUCCESS;
}
