// QXMF's routines as the files of the enumerator share them. Each group is
// implemented in the file named in its heading.
//
// The enumerator keeps no per-board or per-child record: everything it needs is
// asked of the configuration manager at each call. The only module-wide state is
// MfComCounter.
#pragma once

#include "platform/platform.h"

// --- Driver frame: descriptor, control messages, registration (control.cpp) ------
extern VxD_Desc_Block QXMF_DDB;
extern const char QxMfModuleDescription[];
extern const char* const QxMfVersionStrings[];  // file version, product version, description; null-terminated
DWORD MfControlProc(DWORD Msg, DWORD Ebx, DWORD Edx, DWORD* Eax);
CONFIGRET MfRegister(DEVNODE board);
CONFIGRET MfEnumHandler(CONFIGFUNC function, SUBCONFIGFUNC subFunction, DEVNODE registeredOn, DEVNODE about,
                        ULONG flags);
CONFIGRET MfArbitratorHandler(ARBFUNC function, ULONG refData, DEVNODE devNode, NODELIST_HEADER nodeList);

// --- Child device nodes (children.cpp) ------------------------------------------
// One channel block of the board's window, and the heap flags of the enumerator's
// short-lived buffers.
enum : DWORD { MF_CHANNEL_BLOCK = 0x200, MF_CHANNEL_SHIFT = 9, MF_WINDOW_STRIDE = 32 };
enum : DWORD { MF_BUFFER_FLAGS = HEAPZEROINIT | HEAPSWAP };
extern const char MfChildIdPrefix[];  // "PCI20\*PNP0501", 14 characters
extern const char MfPortDeviceDesc[];
extern const char MfPortClass[];
DWORD MfCreateChildren(DEVNODE board);
CONFIGRET MfBuildDeviceId(char* keyName, char** deviceId);
void MfStripInstance(char* instance);
CONFIGRET MfSetChildNumber(char* deviceId, DWORD number);

// --- COM number assignment (comnumber.cpp) ----------------------------------------
enum : DWORD { MF_COM_MAP_SIZE = 255, MF_COM_FIRST = 1, MF_COM_LAST = 254, MF_COM_NONE_FREE = 255 };
enum : BYTE { MF_COM_USED = 0xFF };
extern DWORD MfComCounter;
void MfAssignComNumber(DEVNODE child);
BYTE MfFindFreeComNumber(DWORD skip);
DWORD MfIsPortsClass(const char* text);
DWORD MfIsComName(const char* text);
