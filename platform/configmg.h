// Configuration manager: the device-node tree, logical and allocated
// configurations, registry values of device nodes, and the registration of
// enumerators, device drivers and arbitrators.
#pragma once

#include "platform/types.h"

// Zero is the one success value. The serial driver compares with CR_SUCCESS and treats every other
// code alike, as a failure.
enum : CONFIGRET {
  CR_SUCCESS = 0x00,
  CR_DEFAULT = 0x01,
  CR_OUT_OF_MEMORY = 0x02,
  CR_INVALID_POINTER = 0x03,
  CR_INVALID_FLAG = 0x04,
  CR_INVALID_DEVNODE = 0x05,
  CR_INVALID_RES_DES = 0x06,
  CR_INVALID_LOG_CONF = 0x07,
  CR_INVALID_ARBITRATOR = 0x08,
  CR_INVALID_NODELIST = 0x09,
  CR_DEVNODE_HAS_REQS = 0x0A,
  CR_INVALID_RESOURCEID = 0x0B,
  CR_DLVXD_NOT_FOUND = 0x0C,
  CR_NO_SUCH_DEVNODE = 0x0D,
  CR_NO_MORE_LOG_CONF = 0x0E,
  CR_NO_MORE_RES_DES = 0x0F,
  CR_ALREADY_SUCH_DEVNODE = 0x10,
  CR_INVALID_RANGE_LIST = 0x11,
  CR_INVALID_RANGE = 0x12,
  CR_FAILURE = 0x13,
  CR_NO_SUCH_LOGICAL_DEV = 0x14,
  CR_CREATE_BLOCKED = 0x15,
  CR_NOT_SYSTEM_VM = 0x16,
  CR_REMOVE_VETOED = 0x17,
  CR_APM_VETOED = 0x18,
  CR_INVALID_LOAD_TYPE = 0x19,
  CR_BUFFER_SMALL = 0x1A,
  CR_NO_ARBITRATOR = 0x1B,
  CR_NO_REGISTRY_HANDLE = 0x1C,
  CR_REGISTRY_ERROR = 0x1D,
  CR_INVALID_DEVICE_ID = 0x1E,
  CR_INVALID_DATA = 0x1F,
  CR_INVALID_API = 0x20,
  CR_DEVLOADER_NOT_READY = 0x21,
  CR_NEED_RESTART = 0x22,
  CR_NO_MORE_HW_PROFILES = 0x23,
  CR_DEVICE_NOT_THERE = 0x24,
  CR_NO_SUCH_VALUE = 0x25,
  CR_WRONG_TYPE = 0x26,
};

// Registry value types and the two keys of a device node.
enum : DWORD { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };
// Passed as the flags of the registry value calls. The serial driver keeps TriggerLevel under the
// software key and HWRevision under the hardware key.
enum : ULONG { CM_REGISTRY_HARDWARE = 0, CM_REGISTRY_SOFTWARE = 1 };

// Load types of PnP_New_DevNode.
enum : DWORD { DLVXD_LOAD_ENUMERATOR = 0, DLVXD_LOAD_DEVLOADER = 1, DLVXD_LOAD_DRIVER = 2 };

// Configuration function codes passed to enumerator and driver handlers.
typedef DWORD CONFIGFUNC;
typedef DWORD SUBCONFIGFUNC;
enum : CONFIGFUNC {
  CONFIG_FILTER = 0,
  CONFIG_START = 1,
  CONFIG_STOP = 2,
  CONFIG_TEST = 3,
  CONFIG_REMOVE = 4,
  CONFIG_ENUMERATE = 5,
  CONFIG_SETUP = 6,
  CONFIG_CALLBACK = 7,
  CONFIG_APM = 8,
  CONFIG_TEST_FAILED = 9,
  CONFIG_TEST_SUCCEEDED = 10,
  CONFIG_VERIFY_DEVICE = 11,
  CONFIG_PREREMOVE = 12,
  CONFIG_SHUTDOWN = 13,
  CONFIG_PREREMOVE2 = 14,
  CONFIG_READY = 15,
  CONFIG_PROP_CHANGE = 16,
  CONFIG_PRIVATE = 17,
  CONFIG_PRESHUTDOWN = 18,
};

enum : ULONG { CM_REGISTER_ENUMERATOR_HARDWARE = 1 };
enum : ULONG { CM_REGISTER_DEVICE_DRIVER_REMOVABLE = 2 };

// These handles and codes are all plain DWORDs, so the compiler accepts a RES_DES where a LOG_CONF
// is expected; the caller must keep them apart.
typedef DWORD LOG_CONF;
typedef DWORD RES_DES;
typedef DWORD RESOURCEID;
typedef DWORD REGISTERID;
typedef DWORD PRIORITY;
typedef DWORD ARBFUNC;
typedef DWORD NODELIST_HEADER;

enum : RESOURCEID { ResType_Mem = 1, ResType_IO = 2, ResType_DMA = 3, ResType_IRQ = 4 };
enum : PRIORITY { LCPRI_NORMAL = 0x3000 };
// BASIC_LOG_CONF is zero, so it must be compared for equality and cannot be tested with a bitwise
// and.
enum : ULONG { BASIC_LOG_CONF = 0, ALLOC_LOG_CONF = 2 };

#pragma pack(push, 1)

// Memory resource descriptor: a header followed by its ranges.
struct MEM_DES {
  WORD MD_Count;
  WORD MD_Type;  // size of one MEM_RANGE
  DWORD MD_Alloc_Base;
  DWORD MD_Alloc_End;
  WORD MD_Flags;
  WORD MD_Reserved;
};
struct MEM_RANGE {
  DWORD MR_Align;
  DWORD MR_nBytes;
  DWORD MR_Min;
  DWORD MR_Max;
  WORD MR_Flags;
  WORD MR_Reserved;
};
// Holds the header and one range, 16 + 20 = 36 bytes. A descriptor with two ranges would need a
// larger block of 16 + 2 * 20 = 56 bytes.
struct MEM_RESOURCE {
  MEM_DES MEM_Header;
  MEM_RANGE MEM_Data[1];
};

enum : WORD { fIRQD_Share = 0x0001, fIRQD_Level = 0x0002 };
struct IRQ_DES {
  WORD IRQD_Flags;
  WORD IRQD_Alloc_Num;
  WORD IRQD_Req_Mask;
  WORD IRQD_Reserved;
};

#pragma pack(pop)

static_assert(sizeof(MEM_DES) == 16 && sizeof(MEM_RANGE) == 20, "memory descriptor layout");
static_assert(sizeof(MEM_RESOURCE) == 36, "memory resource is one block of 36 bytes");
static_assert(offsetof(MEM_RESOURCE, MEM_Data) == 16 && offsetof(MEM_RANGE, MR_Max) == 12);
static_assert(sizeof(IRQ_DES) == 8, "IRQ_DES layout");

// Allocated configuration of a device node.
enum { MAX_MEM_REGISTERS = 9, MAX_IO_PORTS = 20, MAX_IRQS = 7, MAX_DMA_CHANNELS = 7 };
// Declared outside the packed region, so natural alignment applies. The fields end at byte 218 and
// the DWORD members round the size up to 220; under one-byte packing it would be 218 and the size
// assertion would fail.
struct CMCONFIG {
  WORD wNumMemWindows;
  WORD wPad0;
  DWORD dMemBase[MAX_MEM_REGISTERS];
  // Parallel to dMemBase, entry by entry. The serial driver derives its channel from entry 0 in
  // 512-byte blocks: a length of 1024 gives 1024 / 512 - 1 = channel 1.
  DWORD dMemLength[MAX_MEM_REGISTERS];
  WORD wMemAttrib[MAX_MEM_REGISTERS];
  WORD wNumIOPorts;
  WORD wIOPort_Base[MAX_IO_PORTS];
  WORD wIOPort_Length[MAX_IO_PORTS];
  WORD wNumIRQs;
  // Entry 0 becomes the port's interrupt number, and ports with equal numbers share one IrqLine.
  BYTE bIRQRegisters[MAX_IRQS];
  BYTE bIRQAttrib[MAX_IRQS];
  WORD wNumDMAs;
  BYTE bDMALst[MAX_DMA_CHANNELS];
  // The seven DMA bytes end at offset 201; this byte puts wDMAAttrib on the even offset 202.
  BYTE bPad1;
  WORD wDMAAttrib[MAX_DMA_CHANNELS];
  BYTE bReserved1[2];
};
static_assert(offsetof(CMCONFIG, dMemBase) == 4 && offsetof(CMCONFIG, dMemLength) == 40);
static_assert(offsetof(CMCONFIG, bIRQRegisters) == 178);
static_assert(sizeof(CMCONFIG) == 220, "CMCONFIG layout");

// Unlike CMCONFIGHANDLER, this handler receives no reference data, so it has only the two device
// nodes to find its state by.
typedef CONFIGRET (*CMENUMHANDLER)(CONFIGFUNC function, SUBCONFIGFUNC subFunction, DEVNODE registeredOn,
                                   DEVNODE about, ULONG flags);
typedef CONFIGRET (*CMCONFIGHANDLER)(CONFIGFUNC function, SUBCONFIGFUNC subFunction, DEVNODE devNode,
                                     ULONG refData, ULONG flags);
typedef CONFIGRET (*CMARBHANDLER)(ARBFUNC function, ULONG refData, DEVNODE devNode, NODELIST_HEADER nodeList);

extern "C" {
// On entry *length holds the buffer size, 4 for TriggerLevel. After a failure the buffer contents
// must not be relied on; the serial driver zeroes them.
CONFIGRET _CONFIGMG_Read_Registry_Value(DEVNODE node, const char* subKey, const char* valueName, DWORD expectedType,
                                        void* buffer, ULONG* length, ULONG flags);
// For REG_SZ the serial driver counts the terminating zero in length, so its nine-character board
// model is written as 10 bytes.
CONFIGRET _CONFIGMG_Write_Registry_Value(DEVNODE node, const char* subKey, const char* valueName, DWORD type,
                                         const void* data, ULONG length, ULONG flags);
CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, ULONG flags);
CONFIGRET _CONFIGMG_Get_Child(DEVNODE* child, DEVNODE node, ULONG flags);
CONFIGRET _CONFIGMG_Get_Sibling(DEVNODE* sibling, DEVNODE node, ULONG flags);
CONFIGRET _CONFIGMG_Locate_DevNode(DEVNODE* node, const char* deviceId, ULONG flags);  // id 0 = the root
// The buffer must hold a whole CMCONFIG. The serial driver reads the parent's configuration and
// then the node's into the same block, so the node's must come last.
CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, ULONG flags);
CONFIGRET _CONFIGMG_Get_DevNode_Key_Size(ULONG* length, DEVNODE node, const char* subKey, ULONG flags);
CONFIGRET _CONFIGMG_Get_DevNode_Key(DEVNODE node, const char* subKey, char* buffer, ULONG length, ULONG flags);
CONFIGRET _CONFIGMG_Register_Enumerator(DEVNODE node, CMENUMHANDLER handler, ULONG flags);
CONFIGRET _CONFIGMG_Register_Device_Driver(DEVNODE node, CMCONFIGHANDLER handler, ULONG refData, ULONG flags);
CONFIGRET _CONFIGMG_Register_Arbitrator(REGISTERID* id, RESOURCEID type, CMARBHANDLER handler, ULONG dataSize,
                                        DEVNODE node, ULONG flags);
// First step in describing a new device: the node returned here is passed to
// _CONFIGMG_Add_Empty_Log_Conf, whose LOG_CONF in turn is passed to _CONFIGMG_Add_Res_Des.
CONFIGRET _CONFIGMG_Create_DevNode(DEVNODE* node, const char* deviceId, DEVNODE parent, ULONG flags);
CONFIGRET _CONFIGMG_Add_Empty_Log_Conf(LOG_CONF* logConf, DEVNODE node, PRIORITY priority, ULONG flags);
// The data is untyped, so type and length must match the descriptor: 36 bytes for a MEM_RESOURCE
// with ResType_Mem, 8 for an IRQ_DES with ResType_IRQ.
CONFIGRET _CONFIGMG_Add_Res_Des(RES_DES* resDes, LOG_CONF logConf, RESOURCEID type, const void* data, ULONG length,
                                ULONG flags);
// An enumerator clears the marks before it creates the children it finds again, and removes the
// unmarked ones afterwards. Removing before that pass is complete would drop devices that are
// still present.
CONFIGRET _CONFIGMG_Reset_Children_Marks(DEVNODE node, ULONG flags);
CONFIGRET _CONFIGMG_Remove_Unmarked_Children(DEVNODE node, ULONG flags);
}
