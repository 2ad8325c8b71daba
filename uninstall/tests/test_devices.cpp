/*
 * Creates, lists, finds and removes device entries through SetupAPI, so that tests can work on
 * real registrations. Creation builds an element in a temporary device information set and
 * registers it, which makes it outlast the set. The instance id returned by that step is the key
 * by which the lookup and the removal find the device again. Lookup goes through the full listing,
 * which also returns the raw hardware id bytes.
 */
#include "test_devices.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <devguid.h>

// For example, "A" and "BC" become A, 0, B, C, 0, 0, which is 6 bytes; an empty list gives a
// single zero byte.
std::string MultiSz(const std::vector<std::string>& ids) {
  std::string list;
  for (const std::string& id : ids) {
    list += id;
    list += '\0';
  }
  list += '\0';
  return list;
}

namespace {

// The bytes followed by one that is not zero: the registry completes a string value whose last
// character is not a terminator when a terminator follows in memory, and the tests need the bytes
// stored exactly as given.
std::vector<BYTE> Unterminated(const std::string& bytes) {
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  // Callers pass the size of the original bytes, so this extra one is never stored. It also keeps
  // data() valid to point at when the input is empty.
  copy.push_back('X');
  return copy;
}

}  // namespace

// The steps form a chain in which the first failure sets the error and skips the rest. The
// hardware ids are set before registration, so the device is never registered without the ids it
// was meant to have.
std::string CreateTestDevice(const std::string& name, const std::string& rawIds, bool withIds,
                             std::string* error) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    *error = "SetupDiCreateDeviceInfoList failed: " + std::to_string(GetLastError());
    return {};
  }
  std::string instanceId;
  SP_DEVINFO_DATA device;
  // SetupAPI checks cbSize and rejects the structure when it is not filled in.
  device.cbSize = sizeof device;
  if (!SetupDiCreateDeviceInfoA(set, name.c_str(), &GUID_DEVCLASS_PORTS, nullptr, nullptr,
                                DICD_GENERATE_ID, &device)) {
    *error = "SetupDiCreateDeviceInfoA failed: " + std::to_string(GetLastError());
  } else if (withIds && !SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, Unterminated(rawIds).data(),
                                                           static_cast<DWORD>(rawIds.size()))) {
    *error = "SetupDiSetDeviceRegistryPropertyA failed: " + std::to_string(GetLastError());
  } else if (!SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
    *error = "SetupDiRegisterDeviceInfo failed: " + std::to_string(GetLastError());
  } else {
    char id[MAX_DEVICE_ID_LEN];
    if (SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr))
      instanceId = id;
    else
      *error = "SetupDiGetDeviceInstanceIdA failed: " + std::to_string(GetLastError());
  }
  // Every path past the creation of the set ends here. This frees only the set in memory; a
  // registered device stays in the system.
  SetupDiDestroyDeviceInfoList(set);
  return instanceId;
}

std::vector<DeviceEntry> ListDevices() {
  std::vector<DeviceEntry> entries;
  // Without DIGCF_PRESENT the set also includes devices that are not connected, such as registered
  // ones with no hardware behind them.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return entries;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    DeviceEntry entry;
    char id[MAX_DEVICE_ID_LEN];
    if (SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) entry.instanceId = id;
    DWORD required = 0;
    // Called without a buffer just to learn the size, so failure with ERROR_INSUFFICIENT_BUFFER is
    // the expected result. A device without the property fails differently and keeps hasIds false.
    SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &required);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && required > 0) {
      std::string bytes(required, '\0');
      DWORD got = 0;
      if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(bytes.data()), required, &got)) {
        bytes.resize(got);
        entry.hasIds = true;
        entry.rawIds = bytes;
      }
    }
    entries.push_back(entry);
  }
  SetupDiDestroyDeviceInfoList(set);
  return entries;
}

bool DeviceExists(const std::string& instanceId) {
  for (const DeviceEntry& entry : ListDevices()) {
    // Device instance ids are not case-sensitive, so the spelling may differ from the one returned
    // at creation.
    if (lstrcmpiA(entry.instanceId.c_str(), instanceId.c_str()) == 0) return true;
  }
  return false;
}

bool RemoveTestDevice(const std::string& instanceId) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof device;
  // The open call fills in the element that the removal needs, so removal is tried only if it
  // succeeded; an unknown id gives false.
  const bool removed = SetupDiOpenDeviceInfoA(set, instanceId.c_str(), nullptr, 0, &device) &&
                       SetupDiRemoveDevice(set, &device);
  SetupDiDestroyDeviceInfoList(set);
  return removed;
}
