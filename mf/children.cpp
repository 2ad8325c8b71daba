// Child device nodes: one per 512-byte channel block of the board's memory window.
// Each child's range runs from the board's base to the end of its own block, so the
// port driver reads the channel from the allocated length and every child reaches
// the shared registers at the start of the window.
#include "mf/mf.h"

const char MfChildIdPrefix[] = "PCI20\\*PNP0501";
const char MfPortDeviceDesc[] = "QVX-PCI2x/PE2x Serial Com Port";
const char MfPortClass[] = "Ports";

static const char MfHexDigits[] = "0123456789ABCDEF";

// Memory descriptor of channel i of a window at base: the range is pinned by its
// minimum and maximum, so the allocated configuration gets exactly base and
// 512 * (i + 1) bytes.
static void MfFillMemDes(MEM_RESOURCE* mem, DWORD base, DWORD channel) {
  DWORD length = MF_CHANNEL_BLOCK * (channel + 1);
  mem->MEM_Header.MD_Count = 1;
  mem->MEM_Header.MD_Type = sizeof(MEM_RANGE);
  mem->MEM_Header.MD_Alloc_Base = base;
  mem->MEM_Header.MD_Alloc_End = base + length - 1;
  mem->MEM_Header.MD_Flags = 0;
  mem->MEM_Header.MD_Reserved = 0;
  mem->MEM_Data[0].MR_Align = 0u - length;
  mem->MEM_Data[0].MR_nBytes = length;
  mem->MEM_Data[0].MR_Min = base;
  mem->MEM_Data[0].MR_Max = base + length - 1;
  mem->MEM_Data[0].MR_Flags = 0;
  mem->MEM_Data[0].MR_Reserved = 0;
}

// Every child shares the board's one level-triggered PCI interrupt.
static void MfFillIrqDes(IRQ_DES* irq, BYTE irqNumber) {
  irq->IRQD_Flags = fIRQD_Share | fIRQD_Level;
  irq->IRQD_Alloc_Num = irqNumber;
  irq->IRQD_Req_Mask = (WORD)(1u << irqNumber);
  irq->IRQD_Reserved = 0;
}

// A newly created child gets its basic configuration, then its description and
// class. A failure of the configuration leaves the child with what was added so far
// and without registry values; the caller then stops the enumeration.
static CONFIGRET MfSetUpNewChild(DEVNODE child, const MEM_RESOURCE* mem, const IRQ_DES* irq) {
  LOG_CONF logConf;
  CONFIGRET result = _CONFIGMG_Add_Empty_Log_Conf(&logConf, child, LCPRI_NORMAL, BASIC_LOG_CONF);
  if (result != CR_SUCCESS) return result;
  result = _CONFIGMG_Add_Res_Des(0, logConf, ResType_Mem, mem, sizeof(MEM_RESOURCE), 0);
  if (result != CR_SUCCESS) return result;
  result = _CONFIGMG_Add_Res_Des(0, logConf, ResType_IRQ, irq, sizeof(IRQ_DES), 0);
  if (result != CR_SUCCESS) return result;
  _CONFIGMG_Write_Registry_Value(child, 0, "DeviceDesc", REG_SZ, MfPortDeviceDesc, sizeof(MfPortDeviceDesc),
                                 CM_REGISTRY_HARDWARE);
  _CONFIGMG_Write_Registry_Value(child, 0, "Class", REG_SZ, MfPortClass, sizeof(MfPortClass), CM_REGISTRY_HARDWARE);
  return CR_SUCCESS;
}

// Creates (or finds) the children of one window. Returns 1 while the enumeration
// may go on, 0 when it must stop; *found becomes 1 for every child created or
// already present.
static DWORD MfCreateWindowChildren(DEVNODE board, char* deviceId, const CMCONFIG* config, DWORD window,
                                    DWORD* found) {
  DWORD base = config->dMemBase[window];
  DWORD channels = config->dMemLength[window] >> MF_CHANNEL_SHIFT;
  for (DWORD channel = 0; channel < channels; channel++) {
    MEM_RESOURCE mem;
    IRQ_DES irq;
    MfFillMemDes(&mem, base, channel);
    MfFillIrqDes(&irq, config->bIRQRegisters[0]);
    MfSetChildNumber(deviceId, MF_WINDOW_STRIDE * window + channel);

    DEVNODE child;
    CONFIGRET result = _CONFIGMG_Create_DevNode(&child, deviceId, board, 0);
    if (result == CR_SUCCESS) {
      if (MfSetUpNewChild(child, &mem, &irq) != CR_SUCCESS) return 0;
    } else if (result != CR_ALREADY_SUCH_DEVNODE) {
      return 0;  // an existing child keeps what it was given at its creation
    }
    *found = 1;
  }
  return 1;
}

DWORD MfCreateChildren(DEVNODE board) {
  // Registered at every enumeration: the children's ranges overlap, and only this
  // arbitrator lets them.
  _CONFIGMG_Register_Arbitrator(0, ResType_Mem, &MfArbitratorHandler, 0, board, 0);

  ULONG keySize;
  if (_CONFIGMG_Get_DevNode_Key_Size(&keySize, board, 0, CM_REGISTRY_HARDWARE) != CR_SUCCESS) return 0;
  char* keyName = (char*)_HeapAllocate(keySize + 1, MF_BUFFER_FLAGS);
  if (keyName == 0) return 0;

  DWORD found = 0;
  char* deviceId = 0;
  CMCONFIG config;
  if (_CONFIGMG_Get_DevNode_Key(board, 0, keyName, keySize + 1, CM_REGISTRY_HARDWARE) == CR_SUCCESS &&
      MfBuildDeviceId(keyName, &deviceId) == CR_SUCCESS &&
      _CONFIGMG_Get_Alloc_Log_Conf(&config, board, 0) == CR_SUCCESS) {
    if (MfCreateWindowChildren(board, deviceId, &config, 0, &found))
      MfCreateWindowChildren(board, deviceId, &config, 1, &found);
  }

  _HeapFree(keyName, 0);
  if (deviceId != 0) _HeapFree(deviceId, 0);
  return found;
}

// The board's key name ends with its instance name (BUS_bb&DEV_dd&FUNC_ff for a PCI
// board); reduced to hexadecimal digits it makes the children's ids unique per
// board. A key name without a backslash is taken as an instance name as a whole.
CONFIGRET MfBuildDeviceId(char* keyName, char** deviceId) {
  char* instance = keyName;
  for (char* p = keyName; *p != 0; p++)
    if (*p == '\\') instance = p + 1;
  MfStripInstance(instance);

  DWORD prefixLength = sizeof(MfChildIdPrefix) - 1;
  DWORD instanceLength = _lstrlen(instance);
  char* id = (char*)_HeapAllocate(prefixLength + 1 + instanceLength + 3, MF_BUFFER_FLAGS);
  if (id == 0) return CR_OUT_OF_MEMORY;

  char* out = id;
  for (const char* p = MfChildIdPrefix; *p != 0; p++) *out++ = *p;
  *out++ = '\\';
  for (const char* p = instance; *p != 0; p++) *out++ = *p;
  *out++ = '0';
  *out++ = '0';
  *out = 0;  // already zero: the block is zero-filled
  *deviceId = id;
  return CR_SUCCESS;
}

// Removes count characters at p; the rest of the string, terminator included,
// moves left.
static void MfDeleteChars(char* p, DWORD count) {
  char* from = p + count;
  do {
    *p++ = *from;
  } while (*from++ != 0);
}

// The four characters at p spell tag exactly (upper case). The comparison stops at
// the first difference, so it never reads past the terminator.
static DWORD MfTagAt(const char* p, const char* tag) {
  for (DWORD i = 0; i < 4; i++)
    if (p[i] != tag[i]) return 0;
  return 1;
}

static DWORD MfIsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// BUS_00&DEV_0A&FUNC_00 becomes 000A00. "FUNC" is dropped without its underscore;
// the second pass removes the underscore with every other non-hex character. After
// a deletion the same position is tested again, so adjacent tags all go.
void MfStripInstance(char* instance) {
  char* p = instance;
  while (*p != 0) {
    if (MfTagAt(p, "BUS_") || MfTagAt(p, "DEV_") || MfTagAt(p, "FUNC"))
      MfDeleteChars(p, 4);
    else
      p++;
  }
  p = instance;
  while (*p != 0) {
    if (MfIsHexDigit(*p))
      p++;
    else
      MfDeleteChars(p, 1);
  }
}

// The last two characters of the id are the child number in upper-case hex.
CONFIGRET MfSetChildNumber(char* deviceId, DWORD number) {
  DWORD length = _lstrlen(deviceId);
  deviceId[length - 2] = MfHexDigits[(number >> 4) & 0xF];
  deviceId[length - 1] = MfHexDigits[number & 0xF];
  return CR_SUCCESS;
}
