// Removal operations of the uninstaller and the tables that name what they remove.
// All text is 8-bit (ANSI); paths are built from the Windows directory.
#pragma once

#include <windows.h>

#include <set>
#include <string>

#include "inf_lines.h"  // StringTable, InfLineTable

// Results of RemoveDevicesById and RemoveEnumKey.
enum RemovalResult : int {
  RemovalDone = 0,      // something was removed
  RemovalNotFound = 1,  // no device list / no such key
  RemovalFailed = 2,    // nothing removed, or a step failed
};

// Hardware ids the NT-family path removes devices by.
extern const StringTable HardwareIdTable;
// Files the NT-family path deletes, relative to the Windows directory.
extern const StringTable NtFileTable;

// Deletes every %WINDIR%\inf\oemN.inf (N = 0..254) that has a line beginning with a row of
// InfLineTable, together with its oemN.pnf. Always 0.
int RemoveOemInfs();

// Removes every device, present or not, one of whose hardware ids equals hardwareId exactly.
// RemovalDone: at least one removed; RemovalNotFound: no device list; RemovalFailed: none removed.
int RemoveDevicesById(const char* hardwareId);

// The instance ids of the devices whose removal was reported during one run. A device that is
// listed again after its removal was reported has stayed.
using RemovedDevices = std::set<std::string>;

// As above; a device already in *removed counts as not removed, as when DIF_REMOVE is refused,
// whatever DIF_REMOVE now reports. Every device whose removal is reported is added.
int RemoveDevicesById(const char* hardwareId, RemovedDevices* removed);

// Removes the devices of every id of the table in passes over all ids, repeated until a pass
// removes no device that it had not removed before. True when a removal was reported.
bool RemoveDevicesInPasses(const StringTable& hardwareIds);

// Deletes HKLM\ENUM\<deviceId> with all its instances and the driver keys (below
// HKLM\System\CurrentControlSet\Services\Class) that the instances name.
// RemovalDone: deleted; RemovalNotFound: no such key; RemovalFailed: an instance, its Driver
// value or the Class key could not be read, or the key could not be deleted.
int RemoveEnumKey(const char* deviceId);

// Deletes %WINDIR%\<relativePath>, clearing its read-only attribute first.
void DeleteWindowsFile(const char* relativePath);

// How many strings of the REG_MULTI_SZ list of `size` bytes equal id. Every string is bounded
// by `size`, terminated or not.
int CountIdInMultiString(const char* list, DWORD size, const char* id);

// Deletes parent\name and everything below it, children first. Returns the Win32 status of
// deleting the key itself.
LONG DeleteKeyTree(HKEY parent, const char* name);
