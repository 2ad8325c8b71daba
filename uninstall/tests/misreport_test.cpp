// The removal operations when Windows reports what did not happen: a removal that leaves the
// device in place, lists that never run out, sizes that never settle. Every walk and every repeat
// must still end. The answers are made by redirecting the calls through this program's import table.
#include <gtest/gtest.h>
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "import_hook.h"
#include "removal.h"
#include "test_devices.h"
#include "test_machine.h"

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
    const std::string staying = MakeWithIds("QXTP", c.stayingIds);
    const std::string going = c.goingIds.empty() ? std::string() : MakeWithIds("QXTQ", c.goingIds);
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
  const std::string staying = MakeWithIds("QXTP", {"QXT-PASS-C"});
  const std::string going = MakeWithIds("QXTQ", {"QXT-PASS-C"});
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

// ---------------------------------------------------------------------------------------------
// Lists that never run out, sizes that never settle, reads that never end.

const char TestKey[] = "ENUM\\QXTEST";
const char ClassTestKey[] = "System\\CurrentControlSet\\Services\\Class\\QxTestPorts";

class EndlessAnswers : public MadeDevices {
 protected:
  void SetUp() override {
    classExisted_ = KeyExists(ClassPath);
    for (const char* file : OemFiles) ASSERT_FALSE(WindowsFileExists(file)) << file << " exists before the test";
  }
  void TearDown() override {
    MadeDevices::TearDown();
    DeleteKeyTree(HKEY_LOCAL_MACHINE, TestKey);
    DeleteKeyTree(HKEY_LOCAL_MACHINE, ClassTestKey);
    if (!classExisted_) DeleteKeyTree(HKEY_LOCAL_MACHINE, ClassPath);
    for (const char* file : OemFiles) {
      SetFileAttributesA(WindowsPath(file).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(WindowsPath(file).c_str());
    }
  }

  static constexpr const char* OemFiles[] = {"inf\\oem5.inf", "inf\\oem5.pnf", "inf\\oem6.inf",
                                             "inf\\oem6.pnf"};
  bool classExisted_ = false;
};

// The device list past its last device: the first device once more, or a success that leaves the
// caller's record as the last device made it.
enum class ListEnd { FirstAgain, RecordUnchanged };
ListEnd DeviceListEnd = ListEnd::FirstAgain;
void* RealEnumDeviceInfo = nullptr;

BOOL WINAPI DeviceListWithoutEnd(HDEVINFO devices, DWORD index, PSP_DEVINFO_DATA device) {
  const auto real = reinterpret_cast<decltype(&SetupDiEnumDeviceInfo)>(RealEnumDeviceInfo);
  if (real(devices, index, device)) return TRUE;
  if (GetLastError() != ERROR_NO_MORE_ITEMS) return FALSE;
  if (DeviceListEnd == ListEnd::FirstAgain) return real(devices, 0, device);
  return TRUE;
}

TEST_F(EndlessAnswers, ADeviceListThatNeverRunsOutIsWalkedOnce) {
  struct {
    ListEnd end;
    const char* what;
  } const cases[] = {
      {ListEnd::FirstAgain, "past its end the first device again"},
      {ListEnd::RecordUnchanged, "past its end success without a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = MakeWithIds("QXTR", {"QXT-END-A"});
    const std::string other = MakeWithIds("QXTS", {"QXT-OTHER"});
    ASSERT_FALSE(HasFailure());
    DeviceListEnd = c.end;
    int result = -1;
    {
      ImportHook hook("setupapi.dll", "SetupDiEnumDeviceInfo", reinterpret_cast<void*>(&DeviceListWithoutEnd));
      ASSERT_TRUE(hook.installed());
      RealEnumDeviceInfo = hook.original();
      result = RemoveDevicesById("QXT-END-A");
    }
    EXPECT_EQ(result, RemovalDone);
    EXPECT_FALSE(DeviceExists(device));
    EXPECT_TRUE(DeviceExists(other));
  }
}

// A hardware-id list that has grown again by the time it is read, every time.
std::string GrowingDevice;
int GrowingQueries = 0;
void* RealGetDeviceProperty = nullptr;

BOOL WINAPI EverGrowingIds(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, PDWORD type, PBYTE buffer,
                           DWORD size, PDWORD required) {
  if (property == SPDRP_HARDWAREID && lstrcmpiA(InstanceOf(devices, device).c_str(), GrowingDevice.c_str()) == 0) {
    ++GrowingQueries;
    if (required) *required = size + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return reinterpret_cast<decltype(&SetupDiGetDeviceRegistryPropertyA)>(RealGetDeviceProperty)(
      devices, device, property, type, buffer, size, required);
}

TEST_F(EndlessAnswers, AnIdListThatKeepsGrowingIsPassedOver) {
  const std::string growing = MakeWithIds("QXTU", {"QXT-END-B"});
  const std::string after = MakeWithIds("QXTV", {"QXT-END-B"});
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(IndexOf(growing), IndexOf(after));
  GrowingDevice = growing;
  GrowingQueries = 0;
  {
    ImportHook hook("setupapi.dll", "SetupDiGetDeviceRegistryPropertyA", reinterpret_cast<void*>(&EverGrowingIds));
    ASSERT_TRUE(hook.installed());
    RealGetDeviceProperty = hook.original();
    EXPECT_EQ(RemoveDevicesById("QXT-END-B"), RemovalDone);
  }
  EXPECT_GE(GrowingQueries, 2) << "a list that grew is asked for again";
  EXPECT_TRUE(DeviceExists(growing));
  EXPECT_FALSE(DeviceExists(after)) << "the walk goes on behind it";
}

// A subkey list past its last subkey: the first subkey once more, reported as success or as a
// name too long for the buffer.
LONG KeyListEnd = ERROR_SUCCESS;
void* RealRegEnumKeyExA = nullptr;

LONG WINAPI KeyListWithoutEnd(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                              LPSTR className, LPDWORD classLength, PFILETIME written) {
  const auto real = reinterpret_cast<decltype(&RegEnumKeyExA)>(RealRegEnumKeyExA);
  const DWORD room = *nameLength;
  const LONG status = real(key, index, name, nameLength, reserved, className, classLength, written);
  if (status != ERROR_NO_MORE_ITEMS || index == 0) return status;
  *nameLength = room;
  const LONG first = real(key, 0, name, nameLength, reserved, className, classLength, written);
  return first == ERROR_SUCCESS ? KeyListEnd : first;
}

TEST_F(EndlessAnswers, AnInstanceListThatNeverRunsOutIsWalkedOnce) {
  for (const LONG end : {ERROR_SUCCESS, ERROR_MORE_DATA}) {
    SCOPED_TRACE(end == ERROR_SUCCESS ? "the first instance again" : "the first instance again, as too long");
    for (const char* instance : {"0000", "0001"}) {
      MakeKey(std::string(TestKey) + "\\*PNP0501\\" + instance, (std::string("QxTestPorts\\") + instance).c_str());
      MakeKey(std::string(ClassTestKey) + "\\" + instance + "\\Settings");
    }
    ASSERT_FALSE(HasFailure());
    KeyListEnd = end;
    {
      ImportHook hook("advapi32.dll", "RegEnumKeyExA", reinterpret_cast<void*>(&KeyListWithoutEnd));
      ASSERT_TRUE(hook.installed());
      RealRegEnumKeyExA = hook.original();
      EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalDone);
    }
    EXPECT_FALSE(KeyExists(std::string(TestKey) + "\\*PNP0501"));
    EXPECT_TRUE(KeyExists(TestKey));
    EXPECT_FALSE(KeyExists(std::string(ClassTestKey) + "\\0000"));
    EXPECT_FALSE(KeyExists(std::string(ClassTestKey) + "\\0001"));
  }
}

// A key whose deletion is reported and which stays, or whose deletion is refused while the subkey
// list past its end names it again.
std::string StayingKeyName;
LONG StayingKeyAnswer = ERROR_SUCCESS;
void* RealRegDeleteKeyA = nullptr;

LONG WINAPI DeletionThatLeavesTheKey(HKEY parent, LPCSTR name) {
  if (name && StayingKeyName == name) return StayingKeyAnswer;
  return reinterpret_cast<decltype(&RegDeleteKeyA)>(RealRegDeleteKeyA)(parent, name);
}

TEST_F(EndlessAnswers, AKeyTreeWhoseSubkeyStaysIsWalkedOnce) {
  struct {
    LONG deletion;     // what the deletion of subkey A answers
    bool listWithoutEnd;
    const char* what;
  } const cases[] = {
      {ERROR_SUCCESS, false, "A's deletion reported, A stays"},
      {ERROR_ACCESS_DENIED, true, "A's deletion refused, the list past its end gives A again"},
  };
  const std::string tree = std::string(TestKey) + "\\TREE";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeKey(tree + "\\A\\Leaf");
    MakeKey(tree + "\\B\\Leaf");
    ASSERT_FALSE(HasFailure());
    StayingKeyName = "A";
    StayingKeyAnswer = c.deletion;
    KeyListEnd = ERROR_SUCCESS;
    LONG status = ERROR_SUCCESS;
    {
      ImportHook deletion("advapi32.dll", "RegDeleteKeyA", reinterpret_cast<void*>(&DeletionThatLeavesTheKey));
      ASSERT_TRUE(deletion.installed());
      RealRegDeleteKeyA = deletion.original();
      std::optional<ImportHook> list;
      if (c.listWithoutEnd) {
        list.emplace("advapi32.dll", "RegEnumKeyExA", reinterpret_cast<void*>(&KeyListWithoutEnd));
        ASSERT_TRUE(list->installed());
        RealRegEnumKeyExA = list->original();
      }
      status = DeleteKeyTree(HKEY_LOCAL_MACHINE, tree.c_str());
    }
    EXPECT_NE(status, ERROR_SUCCESS) << "the tree stays while A does";
    EXPECT_TRUE(KeyExists(tree + "\\A"));
    EXPECT_FALSE(KeyExists(tree + "\\A\\Leaf"));
    EXPECT_FALSE(KeyExists(tree + "\\B"));
    StayingKeyName.clear();
    DeleteKeyTree(HKEY_LOCAL_MACHINE, TestKey);
  }
}

// An INF copy whose reading never reaches its end, as a file that keeps growing while it is read.
void* RealFgets = nullptr;

char* __cdecl ReadWithoutEnd(char* text, int size, FILE* stream) {
  if (reinterpret_cast<char*(__cdecl*)(char*, int, FILE*)>(RealFgets)(text, size, stream)) return text;
  lstrcpynA(text, "; more\r\n", size);
  return text;
}

TEST_F(EndlessAnswers, AnInfCopyWhoseReadNeverEndsIsLeft) {
  WriteWindowsFile("inf\\oem5.inf", "[Version]\r\n; foreign\r\n");
  WriteWindowsFile("inf\\oem5.pnf", "precompiled");
  WriteWindowsFile("inf\\oem6.inf", std::string("[Strings]\r\n") + InfLineTable.entries[0] + "\r\n");
  WriteWindowsFile("inf\\oem6.pnf", "precompiled");
  ASSERT_FALSE(HasFailure());
  {
    ImportHook hook("msvcrt.dll", "fgets", reinterpret_cast<void*>(&ReadWithoutEnd));
    ASSERT_TRUE(hook.installed());
    RealFgets = hook.original();
    EXPECT_EQ(RemoveOemInfs(), 0);
  }
  EXPECT_TRUE(WindowsFileExists("inf\\oem5.inf"));
  EXPECT_TRUE(WindowsFileExists("inf\\oem5.pnf"));
  EXPECT_FALSE(WindowsFileExists("inf\\oem6.inf")) << "the scan goes on behind it";
  EXPECT_FALSE(WindowsFileExists("inf\\oem6.pnf"));
}

}  // namespace
