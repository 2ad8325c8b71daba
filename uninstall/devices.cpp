// Devices are removed through SetupAPI by hardware id, present or not, so that a board that is
// unplugged at the time goes too.
#include "removal.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <string.h>

#include <set>
#include <string>

int CountIdInMultiString(const char* list, DWORD size, const char* id) {
  const size_t idLength = strlen(id);
  int count = 0;
  DWORD offset = 0;
  while (offset < size && list[offset] != '\0') {
    // The property may end without a terminator; never look past the bytes returned.
    const char* text = list + offset;
    const DWORD room = size - offset;
    DWORD length = 0;
    while (length < room && text[length] != '\0') ++length;
    if (length == idLength && memcmp(text, id, idLength) == 0) ++count;
    offset += length + 1;
  }
  return count;
}

namespace {

enum class IdQuery { Found, NoIds, Failed };

// Queries of one device's hardware ids. The list is asked for again only when it has grown since
// the size was read; one that is still growing after this many queries is being rewritten without
// end, and reading it would never end either.
constexpr int HardwareIdQueries = 8;

// Reads the device's hardware ids into a LocalAlloc buffer (the caller frees *buffer).
IdQuery QueryHardwareIds(HDEVINFO devices, SP_DEVINFO_DATA* device, char** buffer, DWORD* size) {
  DWORD capacity = 0;
  DWORD required = 0;
  int queries = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(devices, device, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(*buffer), capacity, &required)) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_DATA) return IdQuery::NoIds;
    if (error != ERROR_INSUFFICIENT_BUFFER) return IdQuery::Failed;
    // A value of 0 bytes is reported as too big for a buffer of 0 bytes, needing 0, on every
    // query: asking again with what is already offered would never end. Such a list has no id,
    // and neither has one that never stops growing.
    if (required <= capacity || ++queries == HardwareIdQueries) return IdQuery::NoIds;
    if (*buffer) LocalFree(*buffer);
    *buffer = static_cast<char*>(LocalAlloc(LPTR, required));
    if (!*buffer) return IdQuery::Failed;
    capacity = required;
  }
  *size = required < capacity ? required : capacity;
  return IdQuery::Found;
}

// The device's instance id: what names it across device lists. A device whose id cannot be read
// is named by the empty string, so all such devices count as one; a removal reported for one of
// them still moves the passes on once, and no more.
std::string InstanceIdOf(HDEVINFO devices, SP_DEVINFO_DATA* device) {
  char instance[MAX_DEVICE_ID_LEN];
  if (!SetupDiGetDeviceInstanceIdA(devices, device, instance, sizeof instance, nullptr)) return {};
  return instance;
}

}  // namespace

int RemoveDevicesById(const char* hardwareId) {
  RemovedDevices removed;
  return RemoveDevicesById(hardwareId, &removed);
}

int RemoveDevicesById(const char* hardwareId, RemovedDevices* removed) {
  HDEVINFO devices = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (devices == INVALID_HANDLE_VALUE) return RemovalNotFound;

  int result = RemovalFailed;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof device;
  // A list holds each device once, so a device handed out again means the list is repeating itself
  // and will never run out: its walk is over.
  std::set<DEVINST> walked;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
    if (!walked.insert(device.DevInst).second) break;
    char* ids = nullptr;
    DWORD size = 0;
    const IdQuery query = QueryHardwareIds(devices, &device, &ids, &size);
    // Every listing of the id asks for the removal, so one that was refused is asked for again.
    const int listings = query == IdQuery::Found ? CountIdInMultiString(ids, size, hardwareId) : 0;
    if (listings > 0) {
      // A class installer may report a removal that did not happen, and a device held open may stay
      // until the restart: such a device is listed again, and a removal reported for it again is
      // no removal.
      const std::string instance = InstanceIdOf(devices, &device);
      const bool reportedBefore = removed->count(instance) != 0;
      for (int listing = 0; listing < listings; ++listing) {
        if (!SetupDiCallClassInstaller(DIF_REMOVE, devices, &device)) continue;
        removed->insert(instance);
        if (!reportedBefore) result = RemovalDone;
      }
    }
    if (ids) LocalFree(ids);
    if (query == IdQuery::Failed) break;
  }
  SetupDiDestroyDeviceInfoList(devices);
  return result;
}

// Removing one device can change the device list under the walk, so passes over all ids repeat
// until one removes nothing. A pass goes on only after a removal of a device not reported removed
// before, and a machine has finitely many devices, so the passes end even when a removal is
// reported for a device that stays.
bool RemoveDevicesInPasses(const StringTable& hardwareIds) {
  RemovedDevices removed;
  bool removedAny = false;
  bool removedInPass;
  do {
    removedInPass = false;
    for (int id = 0; id < hardwareIds.count; ++id) {
      if (RemoveDevicesById(hardwareIds.entries[id], &removed) == RemovalDone) removedInPass = true;
    }
    removedAny = removedAny || removedInPass;
  } while (removedInPass);
  return removedAny;
}
