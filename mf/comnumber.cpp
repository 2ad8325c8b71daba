// COM number assignment: a child without a PortName gets the lowest number that no
// port device node in the tree uses, and keeps it from then on, across restarts and
// re-enumerations, because a child that has a PortName is not numbered again
// unless another port node in the tree has taken its number meanwhile.
#include "mf/mf.h"

// Set to the number just assigned, plus one; 0 means nothing assigned since load.
DWORD MfComCounter = 0;

static const char MfFriendlyPrefix[] = "PCI2x/PE2x Com Port";

enum : DWORD { MF_CLASS_BUFFER = 8, MF_SCAN_NAME_BUFFER = 16, MF_NAME_BUFFER = 64 };

static void MfZero(char* buffer, DWORD size) {
  for (DWORD i = 0; i < size; i++) buffer[i] = 0;
}

static char MfUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

static DWORD MfStartsWithNoCase(const char* text, const char* upperWord) {
  for (; *upperWord != 0; text++, upperWord++)
    if (MfUpper(*text) != *upperWord) return 0;
  return 1;
}

DWORD MfIsPortsClass(const char* text) { return MfStartsWithNoCase(text, "PORTS"); }

DWORD MfIsComName(const char* text) { return MfStartsWithNoCase(text, "COM"); }

// The number of a name that begins with COM, chosen by the length of the text: the
// characters after COM count as digits whatever they are. A length other than 4 to
// 6 gives 0, which is never recorded.
static LONG MfParseComNumber(const char* name, DWORD size) {
  DWORD length = 0;
  while (length < size && name[length] != 0) length++;
  LONG c3 = name[3] - '0';
  switch (length) {
    case 4:
      return c3;
    case 5:
      return 10 * c3 + (name[4] - '0');
    case 6:
      return 100 * c3 + 10 * (name[4] - '0') + (name[5] - '0');
    default:
      return 0;
  }
}

// Names such as COM300 or COM9z parse to numbers the 255-byte map does not cover;
// only 1 to 254 can be handed out, so only those are recorded.
static void MfRecordPortName(DEVNODE node, BYTE* usedMap, DEVNODE except) {
  if (node == except) return;
  char name[MF_SCAN_NAME_BUFFER];
  MfZero(name, sizeof name);
  ULONG length = sizeof name;
  _CONFIGMG_Read_Registry_Value(node, 0, "PortName", REG_SZ, name, &length, CM_REGISTRY_HARDWARE);
  if (!MfIsComName(name)) return;
  LONG number = MfParseComNumber(name, sizeof name);
  if (number >= (LONG)MF_COM_FIRST && number <= (LONG)MF_COM_LAST) usedMap[number] = MF_COM_USED;
}

// Port device nodes are siblings under their enumerator: from the first one met,
// every later sibling is examined whatever its class. Returns the last sibling,
// where the walk goes on.
static DEVNODE MfScanSiblingRun(DEVNODE first, BYTE* usedMap, DEVNODE except) {
  DEVNODE node = first;
  for (;;) {
    MfRecordPortName(node, usedMap, except);
    DEVNODE next;
    if (_CONFIGMG_Get_Sibling(&next, node, 0) != CR_SUCCESS) return node;
    node = next;
  }
}

// A Class value of 8 characters or more does not fit and so never reads as Ports.
static DWORD MfIsPortNode(DEVNODE node) {
  char className[MF_CLASS_BUFFER];
  MfZero(className, sizeof className);
  ULONG length = sizeof className;
  if (_CONFIGMG_Read_Registry_Value(node, 0, "Class", REG_SZ, className, &length, CM_REGISTRY_HARDWARE) !=
      CR_SUCCESS)
    return 0;
  return MfIsPortsClass(className);
}

// Depth-first pre-order: first child, else next sibling, else the next sibling of
// the nearest ancestor that has one. Returns 0 when the walk has ended.
static DWORD MfNextNode(DEVNODE current, DEVNODE* next) {
  if (_CONFIGMG_Get_Child(next, current, 0) == CR_SUCCESS) return 1;
  if (_CONFIGMG_Get_Sibling(next, current, 0) == CR_SUCCESS) return 1;
  DEVNODE node = current;
  for (;;) {
    DEVNODE parent;
    if (_CONFIGMG_Get_Parent(&parent, node, 0) != CR_SUCCESS) return 0;
    if (_CONFIGMG_Get_Sibling(next, parent, 0) == CR_SUCCESS) return 1;
    node = parent;
  }
}

// The numbers of every port node but `except` (0: none).
static void MfMarkUsedNumbers(DEVNODE root, BYTE* usedMap, DEVNODE except) {
  DEVNODE node = root;
  for (;;) {
    DEVNODE current = MfIsPortNode(node) ? MfScanSiblingRun(node, usedMap, except) : node;
    if (!MfNextNode(current, &node)) return;
  }
}

// The lowest free number from 1 to 254 (with skip set, the one after it); 255 when
// all are taken; 0 when the scan cannot be made.
BYTE MfFindFreeComNumber(DWORD skip) {
  // When the heap has no room for the map, the scan keeps it on the stack. An
  // answer without a scan would name the child COM0, and a child keeps its
  // PortName for good: one failed allocation would misname the port for ever.
  BYTE stackMap[MF_COM_MAP_SIZE];
  BYTE* heapMap = (BYTE*)_HeapAllocate(MF_COM_MAP_SIZE, HEAPZEROINIT);
  BYTE* usedMap = heapMap;
  if (usedMap == 0) {
    MfZero((char*)stackMap, sizeof stackMap);
    usedMap = stackMap;
  }

  DEVNODE root;
  if (_CONFIGMG_Locate_DevNode(&root, 0, 0) != CR_SUCCESS) {
    if (heapMap != 0) _HeapFree(heapMap, 0);
    return 0;
  }
  MfMarkUsedNumbers(root, usedMap, 0);

  BYTE result = MF_COM_NONE_FREE;
  for (DWORD n = MF_COM_FIRST; n <= MF_COM_LAST; n++) {
    if (usedMap[n] == MF_COM_USED) continue;
    if (skip) {
      skip = 0;
      continue;
    }
    result = (BYTE)n;
    break;
  }
  if (heapMap != 0) _HeapFree(heapMap, 0);
  return result;
}

// Whether a port node other than `child` uses the COM number of `name`. A board
// taken out leaves its children's PortName values in the registry but not their
// nodes in the tree, so a board added meanwhile can be given those numbers; when
// the first board comes back, its children find their old names taken.
static DWORD MfComNameTakenElsewhere(DEVNODE child, const char* name, DWORD size) {
  if (!MfIsComName(name)) return 0;
  LONG number = MfParseComNumber(name, size);
  if (number < (LONG)MF_COM_FIRST || number > (LONG)MF_COM_LAST) return 0;
  BYTE usedMap[MF_COM_MAP_SIZE];
  MfZero((char*)usedMap, sizeof usedMap);
  DEVNODE root;
  if (_CONFIGMG_Locate_DevNode(&root, 0, 0) != CR_SUCCESS) return 0;
  MfMarkUsedNumbers(root, usedMap, child);
  return usedMap[number] == MF_COM_USED;
}

// Runs at each set-up of a child; a child without a PortName is numbered, and so
// is one whose number another port node has taken (two ports of one name would
// leave one of them unreachable). The lengths written are those of the texts
// without their terminators.
void MfAssignComNumber(DEVNODE child) {
  char text[MF_NAME_BUFFER];
  _lstrcpyn(text, "<NULL>", sizeof text);
  ULONG length = sizeof text;
  const CONFIGRET read =
      _CONFIGMG_Read_Registry_Value(child, 0, "PortName", REG_SZ, text, &length, CM_REGISTRY_HARDWARE);
  if (read == CR_SUCCESS) {
    if (!MfComNameTakenElsewhere(child, text, sizeof text)) return;
  } else if (read != CR_NO_SUCH_VALUE) {
    return;
  }

  _lstrcpyn(text, MfComCounter == 0 ? "Device0" : "Device1", sizeof text);
  _CONFIGMG_Write_Registry_Value(child, 0, "MF", REG_SZ, text, _lstrlen(text), CM_REGISTRY_HARDWARE);

  BYTE number = MfFindFreeComNumber(0);
  MfComCounter = number;

  _Sprintf(text, "COM%d", (DWORD)number);
  _CONFIGMG_Write_Registry_Value(child, 0, "PortName", REG_SZ, text, _lstrlen(text), CM_REGISTRY_HARDWARE);

  _Sprintf(text, "%s(COM%d)", MfFriendlyPrefix, (DWORD)number);
  _CONFIGMG_Write_Registry_Value(child, 0, "FriendlyName", REG_SZ, text, _lstrlen(text), CM_REGISTRY_HARDWARE);

  MfComCounter++;
}
