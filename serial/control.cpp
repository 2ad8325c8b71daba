// The driver frame: the device declaration, the control procedure, registration
// with VCOMM, and DriverControl, which builds one port record per channel device
// node and announces the port.
#include "serial/driver.h"

// --- Declaration and version data -------------------------------------------------

VxD_Desc_Block QXSERIAL_DDB = {
    0,                                    // DDB_Next
    0x040A,                               // built for platform version 4.10
    UNDEFINED_DEVICE_ID,                  // no fixed device id
    1,                                    // version 1.0
    0,
    0,                                    // DDB_Flags
    {'Q', 'X', 'S', 'E', 'R', 'I', 'A', 'L'},
    0x30000000,                           // initialisation order
    // A plain address cast rather than ProcAddr (a call): the loader reads the
    // block before any code of the driver has run, so the 32-bit image must
    // hold the address itself (the hosted build fills it in at start-up).
    static_cast<DWORD>(reinterpret_cast<uintptr_t>(&QxSerialControl)),
    0, 0, 0, 0,                           // no V86 or protected-mode API
    0,                                    // reference data
    0, 0,                                 // no service table
};

// The module description and the version resource of the driver file: a real
// VxD build puts these into its resources; they are kept here as data so that
// every build carries the same texts.
const char QxSerialModuleDescription[] = "QXSERIAL Device";
const char* const QxSerialVersionStrings[] = {
    "3.0.000",                                   // file version
    "3.0.000",                                   // product version
    "QVX-PCI2x/PE2x Serial Driver",              // file description
    "QVX-PCI2x/PE2x Serial Driver For Win9x",    // product name
    0,
};

// --- Driver-wide state ----------------------------------------------------------------

VMHANDLE SysVM;
HLIST PortList;
HLIST IrqList;

const PORTFUNCTIONS PortFunctions = {
    PortSetCommState,
    PortGetCommState,
    PortSetup,
    PortTransmitChar,
    PortClose,
    PortGetQueueStatus,
    PortClearError,
    PortSetModemStatusShadow,
    PortGetProperties,
    PortEscapeFunction,
    PortPurge,
    PortSetEventMask,
    PortGetEventMask,
    PortWrite,
    PortRead,
    PortEnableNotification,
    PortSetReadCallBack,
    PortSetWriteCallBack,
    PortGetModemStatus,
    PortGetCommConfig,
    PortSetCommConfig,
    PortGetError,
    0,
};

namespace {

enum : DWORD {
  PORT_DATA_LENGTH = 0x94,
  PORT_DATA_VERSION = 0x010A,
  PORT_FUNCTION_COUNT = 23,
  NO_READ_THRESHOLD = 0xFFFFFFFF,
  DEFAULT_XON = 0x11,
  DEFAULT_XOFF = 0x13,
  MAP_FAILED = 0xFFFFFFFF,
};

const char TriggerLevelName[] = "TriggerLevel";
const char HWRevisionName[] = "HWRevision";
const char BoardModel[] = "QVX-PCI20";  // 9 characters and the terminating zero

// Byte loops rather than library calls: the driver links against nothing but the
// platform.
void ZeroBytes(void* block, DWORD length) {
  volatile BYTE* p = static_cast<BYTE*>(block);
  for (DWORD i = 0; i < length; ++i) p[i] = 0;
}

void CopyBytes(char* dst, const char* src, DWORD length) {
  for (DWORD i = 0; i < length; ++i) dst[i] = src[i];
}

// The four TriggerLevel bytes lie together in the record, so the registry
// value is read into and written from them directly.
BYTE* TriggerBytes(PortRecord* port) { return &port->TxTriggerLevel; }

void ReadTriggerLevel(PortRecord* port, DEVNODE devNode) {
  ULONG length = 4;
  CONFIGRET cr = _CONFIGMG_Read_Registry_Value(devNode, 0, TriggerLevelName, REG_BINARY, TriggerBytes(port),
                                               &length, CM_REGISTRY_SOFTWARE);
  // A value that is absent, of another type or too long counts as four zero
  // bytes, whatever the registry left in the buffer.
  if (cr != CR_SUCCESS) ZeroBytes(TriggerBytes(port), 4);

  port->FifoControlBits = port->RxTriggerLevel;
  port->PortFlags |= FifoProbed;
  if (port->TxTriggerLevel <= 1) {
    port->PortFlags |= NoTxFifo;
    if (port->RxTriggerLevel <= 1) port->PortFlags |= NoFifo;
  }
}

void WriteRegistrySettings(PortRecord* port, DEVNODE devNode) {
  _CONFIGMG_Write_Registry_Value(devNode, 0, TriggerLevelName, REG_BINARY, TriggerBytes(port), 4,
                                 CM_REGISTRY_SOFTWARE);
  _CONFIGMG_Write_Registry_Value(devNode, 0, HWRevisionName, REG_SZ, BoardModel, sizeof(BoardModel),
                                 CM_REGISTRY_HARDWARE);
}

// The enumerator gives each channel a window from the board's base to the end
// of that channel's 512-byte block, so the length names the channel.
void SelectChannel(PortRecord* port, const CMCONFIG* config) {
  BYTE channel = static_cast<BYTE>(config->dMemLength[0] / CHANNEL_BLOCK - 1);
  if (channel > 3) channel = 0;
  port->IrqNumber = config->bIRQRegisters[0];
  DWORD board = _MapPhysToLinear(config->dMemBase[0], BOARD_WINDOW_LENGTH, MAP_FLAGS);
  if (board == MAP_FAILED) return;  // no register window: PortOpen refuses the port
  port->BoardRegs = board;
  port->ChannelRegs = board + CHANNEL_BLOCK * channel;
  port->Int0Bit = static_cast<BYTE>(1u << channel);
}

// The parent's configuration is not used, but a board node without one has no
// usable resources either.
void FindResources(PortRecord* port, DEVNODE devNode) {
  DEVNODE parent = 0;
  if (_CONFIGMG_Get_Parent(&parent, devNode, 0) != CR_SUCCESS) return;
  CMCONFIG* config = static_cast<CMCONFIG*>(_HeapAllocate(sizeof(CMCONFIG), HEAPZEROINIT));
  if (!config) return;
  if (_CONFIGMG_Get_Alloc_Log_Conf(config, parent, 0) == CR_SUCCESS &&
      _CONFIGMG_Get_Alloc_Log_Conf(config, devNode, 0) == CR_SUCCESS)
    SelectChannel(port, config);
  _HeapFree(config, 0);
}

// Every port with the same interrupt number shares one IrqLine, whichever board
// it sits on.
IrqLine* JoinIrqLine(BYTE irq) {
  for (IrqLine* line = static_cast<IrqLine*>(List_Get_First(IrqList)); line;
       line = static_cast<IrqLine*>(List_Get_Next(IrqList, line)))
    if (line->Irq == irq) return line;
  IrqLine* line = static_cast<IrqLine*>(List_Allocate(IrqList));
  if (!line) return 0;
  List_Attach(IrqList, line);
  ZeroBytes(line, sizeof(IrqLine));
  line->Irq = irq;
  return line;
}

BOOL CopyPortName(PortRecord* port, const char* portName) {
  DWORD length = _lstrlen(portName) + 1;
  char* copy = static_cast<char*>(_HeapAllocate(length, 0));
  if (!copy) return FALSE;
  CopyBytes(copy, portName, length);
  port->PortNameCopy = copy;
  return TRUE;
}

// A failed initialisation leaves the driver uninitialised (SysVM zero, no
// lists), so that a later attempt starts again instead of finding a driver that
// looks initialised but has nowhere to keep its ports.
BOOL FailInit() {
  if (PortList) List_Destroy(PortList);
  PortList = 0;
  SysVM = 0;
  return FALSE;
}

BOOL DynamicInit() {
  if (SysVM) return TRUE;
  SysVM = Get_Sys_VM_Handle();
  if (!VCOMM_Get_Version()) return FailInit();
  PortList = List_Create(LF_ALLOC_ERROR, sizeof(PortRecord));
  if (!PortList) return FailInit();
  IrqList = List_Create(0, sizeof(IrqLine));
  if (!IrqList) return FailInit();
  _VCOMM_Register_Port_Driver(DriverControl);
  return TRUE;
}

// Every port has been closed before the driver is unloaded, so only the lists
// and the name copies of ports that were never opened are left.
void DynamicExit() {
  HLIST irqs = IrqList;
  IrqList = 0;
  if (irqs) List_Destroy(irqs);

  HLIST ports = PortList;
  PortList = 0;
  if (!ports) return;
  while (PortRecord* port = static_cast<PortRecord*>(List_Remove_First(ports))) {
    if (port->PortNameCopy) _HeapFree(port->PortNameCopy, 0);
    List_Deallocate(ports, port);
  }
  List_Destroy(ports);
}

// The system VM is about to stop running: lines of open ports must not stay
// masked behind it.
void UnmaskOpenLines() {
  for (PortRecord* port = static_cast<PortRecord*>(List_Get_First(PortList)); port;
       port = static_cast<PortRecord*>(List_Get_Next(PortList, port)))
    if (port->IrqHandle) VPICD_Physically_Unmask(port->IrqHandle);
}

}  // namespace

DWORD QxSerialControl(DWORD Msg, DWORD Ebx, DWORD Edx, DWORD* Eax) {
  (void)Ebx;
  (void)Edx;
  (void)Eax;
  switch (Msg) {
    case VM_Not_Executeable:
      UnmaskOpenLines();
      return VXD_SUCCESS;
    case Sys_Dynamic_Device_Init:
      return DynamicInit() ? VXD_SUCCESS : VXD_FAILURE;
    case Sys_Dynamic_Device_Exit:
      DynamicExit();
      return VXD_SUCCESS;
    default:
      return VXD_SUCCESS;
  }
}

void DriverControl(DWORD function, DEVNODE devNode, DWORD refData, DWORD allocBase, DWORD allocIrq,
                   const char* portName) {
  // VCOMM's idea of the base and IRQ is not used: the configuration manager's
  // allocation is the authority.
  (void)allocBase;
  (void)allocIrq;
  if (function != DC_Initialize) return;

  PortRecord* port = static_cast<PortRecord*>(List_Allocate(PortList));
  if (!port) return;
  List_Attach(PortList, port);
  ZeroBytes(port, sizeof(PortRecord));

  port->Data.PDLength = PORT_DATA_LENGTH;
  port->Data.PDVersion = PORT_DATA_VERSION;
  port->Data.PDfunctions = LinearOf(&PortFunctions);
  port->Data.PDNumFunctions = PORT_FUNCTION_COUNT;
  port->Dcb.XonChar = DEFAULT_XON;
  port->Dcb.XoffChar = DEFAULT_XOFF;
  port->ReadThreshold = NO_READ_THRESHOLD;

  ReadTriggerLevel(port, devNode);
  WriteRegistrySettings(port, devNode);
  FindResources(port, devNode);

  port->IrqLinePtr = JoinIrqLine(port->IrqNumber);
  if (!port->IrqLinePtr || !CopyPortName(port, portName)) {
    DestroyPortRecord(port);
    return;
  }

  _VCOMM_Add_Port(refData, PortOpen, port->PortNameCopy);
  port->ContentionHandler = _VCOMM_Get_Contention_Handler(portName);
  if (port->ContentionHandler) port->ContentionResource = _VCOMM_Map_Name_To_Resource(portName);
}

void DestroyPortRecord(PortRecord* port) {
  IrqLine* line = port->IrqLinePtr;
  if (line && line->OpenCount == 0) {
    BOOL shared = FALSE;
    for (PortRecord* other = static_cast<PortRecord*>(List_Get_First(PortList)); other && !shared;
         other = static_cast<PortRecord*>(List_Get_Next(PortList, other)))
      shared = other != port && other->IrqLinePtr == line;
    if (!shared) {
      List_Remove(IrqList, line);
      List_Deallocate(IrqList, line);
    }
  }
  if (port->PortNameCopy) _HeapFree(port->PortNameCopy, 0);
  List_Remove(PortList, port);
  List_Deallocate(PortList, port);
}
