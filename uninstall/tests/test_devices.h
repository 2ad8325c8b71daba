// Devices made for the tests through SetupAPI, the way an installer registers a root device.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct DeviceEntry {
  std::string instanceId;
  bool hasIds = false;
  std::string rawIds;  // the SPDRP_HARDWAREID bytes as returned
};

// Joins ids into a REG_MULTI_SZ (each terminated, one more terminator at the end).
std::string MultiSz(const std::vector<std::string>& ids);

// Registers a new device ROOT\<name>\NNNN of class Ports. rawIds are stored as SPDRP_HARDWAREID
// byte for byte; without withIds the property is not set at all. Returns the instance id, or an
// empty string with the reason in *error.
std::string CreateTestDevice(const std::string& name, const std::string& rawIds, bool withIds,
                             std::string* error);

// Every device the system knows, present or not, in enumeration order.
std::vector<DeviceEntry> ListDevices();

bool DeviceExists(const std::string& instanceId);
bool RemoveTestDevice(const std::string& instanceId);
