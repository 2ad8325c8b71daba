// On Windows 9x a device lives in HKLM\ENUM\<device id>\<instance>, and each instance names its
// driver key below the Class key in its "Driver" value.
#include "removal.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

const char ClassKeyPath[] = "System\\CurrentControlSet\\Services\\Class";
constexpr DWORD KeyNameSize = 256;
constexpr DWORD DriverValueSize = 2048;

// A driver key is a device class and an instance of it ("Ports\0000"). A value that names less
// is damaged, and the tree it names would hold other devices' driver keys: an empty name opens the
// Class key itself, a class alone ("Ports", "Ports\") every driver key of that class. Such a value
// names no driver key.
bool NamesADriverKey(const char* driver) {
  const char* separator = strchr(driver, '\\');
  return separator && separator != driver && separator[1] != '\0' && separator[1] != '\\';
}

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
  if (NamesADriverKey(driver)) DeleteKeyTree(classKey, driver);
  RegCloseKey(classKey);
  return true;
}

}  // namespace

LONG DeleteKeyTree(HKEY parent, const char* name) {
  HKEY key;
  LONG status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  // Deleting a key does not take its subkeys along on NT, nor reliably under every emulation of
  // 9x, so the tree is taken down from the leaves. The children are listed before any is deleted
  // and each is deleted once: a deletion that is reported but leaves the key, or a list that
  // repeats itself, cannot keep the walk going. A child that stays keeps this key too.
  std::vector<std::string> children;
  std::set<std::string> listed;
  for (DWORD index = 0;; ++index) {
    char child[KeyNameSize + 1] = {};  // the last byte stays a terminator whatever is written
    DWORD childLength = KeyNameSize;
    if (RegEnumKeyExA(key, index, child, &childLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    if (!listed.insert(child).second) break;
    children.push_back(child);
  }
  for (const std::string& child : children) DeleteKeyTree(key, child.c_str());
  RegCloseKey(key);
  return RegDeleteKeyA(parent, name);
}

int RemoveEnumKey(const char* deviceId) {
  char devicePath[KeyNameSize + 8];
  snprintf(devicePath, sizeof devicePath, "ENUM\\%s", deviceId);
  HKEY device;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath, 0, KEY_ALL_ACCESS, &device) != ERROR_SUCCESS)
    return RemovalNotFound;

  // The instances stay in place while they are walked, so the indexes run through all of them and
  // meet each once. An instance met again means the list repeats itself and would never run out.
  std::set<std::string> walked;
  for (DWORD index = 0;; ++index) {
    char instanceName[KeyNameSize + 1];  // the last byte stays a terminator whatever is written
    memset(instanceName, 0, sizeof instanceName);
    DWORD nameLength = KeyNameSize;
    const LONG status =
        RegEnumKeyExA(device, index, instanceName, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (!walked.insert(instanceName).second) break;
    if (!RemoveInstanceDriver(device, instanceName)) {
      RegCloseKey(device);
      return RemovalFailed;
    }
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
  }
  RegCloseKey(device);
  return DeleteKeyTree(HKEY_LOCAL_MACHINE, devicePath) == ERROR_SUCCESS ? RemovalDone : RemovalFailed;
}
