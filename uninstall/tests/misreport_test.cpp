// The removal operations when Windows reports what did not happen: a removal that leaves the
// device in place, lists that never run out, sizes that never settle. Every walk and every repeat
// must still end. The answers are made by redirecting the calls through this program's import table.
#include <gtest/gtest.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "import_hook.h"
#include "removal.h"
#include "test_devices.h"

namespace {

std::string InstanceOf(HDEVINFO devices, PSP_DEVINFO_DATA device) {
  char instance[MAX_DEVICE_ID_LEN];
  if (!device || !SetupDiGetDeviceInstanceIdA(devices, device, instance, sizeof instance, nullptr)) return {};
  return instance;
}

bool IsOneOf(const std::string& instance, const std::vector<std::string>& instances) {
  return std::any_of(instances.begin(), instances.end(),
                     [&](const std::string& one) { return lstrcmpiA(one.c_str(), instance.c_str()) == 0; });
}

class MadeDevices : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& instance : made_)
      if (DeviceExists(instance)) RemoveTestDevice(instance);
  }
  std::string Make(const std::string& name, const std::vector<std::string>& ids) {
    std::string error;
    const std::string instance = CreateTestDevice(name, MultiSz(ids), true, &error);
    EXPECT_FALSE(instance.empty()) << name << ": " << error;
    if (!instance.empty()) made_.push_back(instance);
    return instance;
  }
  std::vector<std::string> made_;
};

// ---------------------------------------------------------------------------------------------
// DIF_REMOVE that reports success for chosen devices and leaves them where they are, as a faulty
// class installer does, or a device whose removal waits for a restart.

std::vector<std::string> StayingDevices;
int RemovalsOfStaying = 0;
void* RealCallClassInstaller = nullptr;

BOOL WINAPI RemovalThatLeavesTheDevice(DI_FUNCTION function, HDEVINFO devices, PSP_DEVINFO_DATA device) {
  if (function == DIF_REMOVE && IsOneOf(InstanceOf(devices, device), StayingDevices)) {
    ++RemovalsOfStaying;
    return TRUE;
  }
  return reinterpret_cast<decltype(&SetupDiCallClassInstaller)>(RealCallClassInstaller)(function, devices, device);
}

using DevicePasses = MadeDevices;

// The passes over the ids go on while one removes a device; a device reported removed that is
// still listed in the next pass is no progress, so the passes end there.
TEST_F(DevicePasses, ADeviceThatStaysAfterItsRemovalEndsThePasses) {
  const char* const ids[] = {"QXT-PASS-A", "QXT-PASS-B"};
  const StringTable table = {ids, 2};
  struct {
    std::vector<std::string> stayingIds;  // hardware ids of the device that stays
    std::vector<std::string> goingIds;    // hardware ids of a device that really goes, if any
    int asked;                            // DIF_REMOVE for the staying device over all passes
    const char* what;
  } const cases[] = {
      {{"QXT-PASS-A"}, {}, 2, "alone: the first pass, and the second that finds it again"},
      {{"QXT-PASS-A", "QXT-PASS-B"}, {}, 4, "under both ids of the table, in both passes"},
      {{"QXT-PASS-B"}, {"QXT-PASS-A"}, 2, "beside a device that goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string staying = Make("QXTP", c.stayingIds);
    const std::string going = c.goingIds.empty() ? std::string() : Make("QXTQ", c.goingIds);
    ASSERT_FALSE(HasFailure());
    StayingDevices = {staying};
    RemovalsOfStaying = 0;
    bool removedAny = false;
    {
      ImportHook hook("setupapi.dll", "SetupDiCallClassInstaller", reinterpret_cast<void*>(&RemovalThatLeavesTheDevice));
      ASSERT_TRUE(hook.installed());
      RealCallClassInstaller = hook.original();
      removedAny = RemoveDevicesInPasses(table);
    }
    // Its removal was reported, and the restart the final message asks for may still complete it.
    EXPECT_TRUE(removedAny);
    EXPECT_EQ(RemovalsOfStaying, c.asked);
    EXPECT_TRUE(DeviceExists(staying));
    if (!going.empty()) {
      EXPECT_FALSE(DeviceExists(going));
    }
    RemoveTestDevice(staying);
  }
}

// A device met again after its removal was reported is a removal that failed, as a refused one is;
// the removal is still asked for.
TEST_F(DevicePasses, ADeviceMetAgainAfterItsRemovalCountsAsNotRemoved) {
  const std::string staying = Make("QXTP", {"QXT-PASS-C"});
  const std::string going = Make("QXTQ", {"QXT-PASS-C"});
  ASSERT_FALSE(HasFailure());
  StayingDevices = {staying};
  RemovalsOfStaying = 0;
  RemovedDevices removed;
  ImportHook hook("setupapi.dll", "SetupDiCallClassInstaller", reinterpret_cast<void*>(&RemovalThatLeavesTheDevice));
  ASSERT_TRUE(hook.installed());
  RealCallClassInstaller = hook.original();

  EXPECT_EQ(RemoveDevicesById("QXT-PASS-C", &removed), RemovalDone);
  EXPECT_FALSE(DeviceExists(going));
  EXPECT_EQ(removed.size(), 2u) << "both removals were reported";
  EXPECT_EQ(RemoveDevicesById("QXT-PASS-C", &removed), RemovalFailed);
  EXPECT_EQ(RemovalsOfStaying, 2);
  EXPECT_TRUE(DeviceExists(staying));
  // Without the record of what was reported, the same answer counts as a removal.
  EXPECT_EQ(RemoveDevicesById("QXT-PASS-C"), RemovalDone);
}

}  // namespace
