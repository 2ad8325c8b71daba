// What the tests look at on the Windows machine (Wine's): devices they make, keys under HKLM and
// files under the Windows directory.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "test_devices.h"

inline constexpr char ClassPath[] = "System\\CurrentControlSet\\Services\\Class";

inline bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Makes HKLM\path, with a Driver value when `driver` is given.
inline void MakeKey(const std::string& path, const char* driver = nullptr) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  if (driver) {
    EXPECT_EQ(RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver),
                             static_cast<DWORD>(strlen(driver) + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

inline std::string WindowsPath(const std::string& relative) {
  char dir[MAX_PATH];
  GetWindowsDirectoryA(dir, MAX_PATH);
  return std::string(dir) + "\\" + relative;
}

inline bool WindowsFileExists(const std::string& relative) {
  return GetFileAttributesA(WindowsPath(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline void WriteWindowsFile(const std::string& relative, const std::string& content) {
  HANDLE file = CreateFileA(WindowsPath(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << relative;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);
}

// A test that makes devices through SetupAPI; what it made and is still there goes at its end.
class MadeDevices : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& instance : made_)
      if (DeviceExists(instance)) RemoveTestDevice(instance);
  }
  std::string Make(const std::string& name, const std::string& rawIds, bool withIds = true) {
    std::string error;
    const std::string instance = CreateTestDevice(name, rawIds, withIds, &error);
    EXPECT_FALSE(instance.empty()) << name << ": " << error;
    if (!instance.empty()) made_.push_back(instance);
    return instance;
  }
  std::string MakeWithIds(const std::string& name, const std::vector<std::string>& ids) { return Make(name, MultiSz(ids)); }
  // The device's place in the system's enumeration order; -1 when it is not listed.
  static int IndexOf(const std::string& instance) {
    const std::vector<DeviceEntry> all = ListDevices();
    for (size_t index = 0; index < all.size(); ++index)
      if (lstrcmpiA(all[index].instanceId.c_str(), instance.c_str()) == 0) return static_cast<int>(index);
    return -1;
  }
  std::vector<std::string> made_;
};
