// On Windows 9x a device lives in HKLM\ENUM\<device id>\<instance>, and each instance names its
// driver key below the Class key in its "Driver" value.
#include "removal.h"

#include <stdio.h>
#include <string.h>

namespace {

const char ClassKeyPath[] = "System\\CurrentControlSet\\Services\\Class";
constexpr DWORD KeyNameSize = 256;
constexpr DWORD DriverValueSize = 2048;

// Deletes the driver key that the instance names. False when the instance, its Driver value or
// the Class key cannot be read.
bool RemoveInstanceDriver(HKEY device, const char* instanceName) {
  HKEY instance;
  if (RegOpenKeyExA(device, instanceName, 0, KEY_ALL_ACCESS, &instance) != ERROR_SUCCESS) return false;
  // The value may fill all 2048 bytes; one more keeps room for the terminator added below.
  char driver[DriverValueSize + 1];
  DWORD driverSize = DriverValueSize;
  const LONG read =
      RegQueryValueExA(instance, "Driver", nullptr, nullptr, reinterpret_cast<BYTE*>(driver), &driverSize);
  RegCloseKey(instance);
  if (read != ERROR_SUCCESS) return false;
  driver[driverSize] = '\0';  // the stored value need not be terminated

  HKEY classKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ClassKeyPath, 0, KEY_ALL_ACCESS, &classKey) != ERROR_SUCCESS)
    return false;
  // An empty name opens the Class key itself, and taking that down would remove the driver keys of
  // every device on the machine; such a value names no driver key.
  if (driver[0] != '\0') DeleteKeyTree(classKey, driver);
  RegCloseKey(classKey);
  return true;
}

}  // namespace

LONG DeleteKeyTree(HKEY parent, const char* name) {
  HKEY key;
  LONG status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  // Deleting a key does not take its subkeys along on NT, nor reliably under every emulation of
  // 9x, so the tree is taken down from the leaves.
  DWORD index = 0;
  for (;;) {
    char child[KeyNameSize];
    DWORD childLength = KeyNameSize;
    if (RegEnumKeyExA(key, index, child, &childLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    if (DeleteKeyTree(key, child) != ERROR_SUCCESS) ++index;  // a child that stays is stepped over
  }
  RegCloseKey(key);
  return RegDeleteKeyA(parent, name);
}

int RemoveEnumKey(const char* deviceId) {
  char devicePath[KeyNameSize + 8];
  snprintf(devicePath, sizeof devicePath, "ENUM\\%s", deviceId);
  HKEY device;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath, 0, KEY_ALL_ACCESS, &device) != ERROR_SUCCESS)
    return RemovalNotFound;

  // The instances stay in place while they are walked, so the indexes run through all of them.
  for (DWORD index = 0;; ++index) {
    char instanceName[KeyNameSize];
    memset(instanceName, 0, sizeof instanceName);
    DWORD nameLength = KeyNameSize;
    const LONG status =
        RegEnumKeyExA(device, index, instanceName, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (!RemoveInstanceDriver(device, instanceName)) {
      RegCloseKey(device);
      return RemovalFailed;
    }
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
  }
  RegCloseKey(device);
  return DeleteKeyTree(HKEY_LOCAL_MACHINE, devicePath) == ERROR_SUCCESS ? RemovalDone : RemovalFailed;
}
