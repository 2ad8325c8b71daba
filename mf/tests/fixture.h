// The smallest machine the enumerator's tests need: the hosted platform with its
// configuration manager, board nodes with an allocated configuration under the
// root, port nodes that already hold a COM number, and QXMF loaded fresh.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mf/mf.h"
#include "sim/win9x/platform.h"

namespace qx::mf::test {

using sim::win9x::ConfigMg;
using sim::win9x::Platform;
using sim::win9x::Service;
using sim::win9x::Site;

constexpr const char* kBoardId = "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_01\\";
constexpr const char* kInstance = "BUS_00&DEV_0A&FUNC_00";
constexpr DWORD kBase = 0xFEBF0000;
constexpr DWORD kBase1 = 0xFEBE0000;
constexpr BYTE kIrq = 11;

struct Window {
  DWORD base = 0;
  DWORD length = 0;
};

inline CMCONFIG BoardConfig(Window w0, Window w1 = {}, BYTE irq = kIrq) {
  CMCONFIG c;
  std::memset(&c, 0, sizeof c);
  c.wNumMemWindows = w1.length ? 2 : 1;
  c.dMemBase[0] = w0.base;
  c.dMemLength[0] = w0.length;
  c.dMemBase[1] = w1.base;
  c.dMemLength[1] = w1.length;
  c.wNumIRQs = 1;
  c.bIRQRegisters[0] = irq;
  return c;
}

class MfTest : public testing::Test {
 protected:
  MfTest() : current_(platform_) {
    MfComCounter = 0;  // a freshly loaded driver image
    DWORD eax = 0xDEAD;
    EXPECT_EQ(MfControlProc(Sys_Dynamic_Device_Init, 0, 0, &eax), VXD_SUCCESS);
  }

  ConfigMg& cm() { return platform_.configmg(); }
  sim::win9x::Registry& registry() { return platform_.registry(); }
  sim::win9x::Faults& faults() { return platform_.faults(); }

  // A board node under the root with its allocated window(s) and interrupt.
  DEVNODE AddBoard(Window w0, Window w1 = {}, const std::string& instance = kInstance) {
    DEVNODE board = cm().createNode(cm().root(), kBoardId + instance);
    cm().setAllocConfig(board, BoardConfig(w0, w1));
    return board;
  }

  // Loads QXMF as the board's device loader, as the configuration manager does.
  CONFIGRET LoadOn(DEVNODE board) {
    DWORD eax = 0xDEAD;
    EXPECT_EQ(MfControlProc(PnP_New_DevNode, board, DLVXD_LOAD_DEVLOADER, &eax), VXD_FAILURE);
    return eax;
  }

  // A port node that already has a number (a legacy port, or one of an earlier board).
  DEVNODE AddPort(DEVNODE parent, const std::string& id, const char* portName, const char* cls = "Ports") {
    DEVNODE n = cm().createNode(parent, id);
    if (cls) Set(n, "Class", cls);
    if (portName) Set(n, "PortName", portName);
    return n;
  }

  void Set(DEVNODE n, const char* name, const std::string& text) { registry().setString(cm().hardwareKey(n), name, text); }
  std::optional<std::string> Get(DEVNODE n, const char* name) { return registry().getString(cm().hardwareKey(n), name); }

  std::vector<std::string> ChildIds(DEVNODE board) {
    std::vector<std::string> ids;
    for (DEVNODE c : cm().children(board)) ids.push_back(cm().deviceId(c));
    return ids;
  }

  CONFIGRET Enumerate(DEVNODE board) { return MfEnumHandler(CONFIG_ENUMERATE, 0, board, board, 0); }
  CONFIGRET SetUp(DEVNODE board, DEVNODE child) { return MfEnumHandler(CONFIG_SETUP, 0, board, child, 0); }

  // Enumerates the board and sets up its children in order; their port names.
  std::vector<std::string> Boot(DEVNODE board) {
    EXPECT_EQ(Enumerate(board), CR_SUCCESS);
    std::vector<std::string> names;
    for (DEVNODE c : cm().children(board)) {
      EXPECT_EQ(SetUp(board, c), CR_DEFAULT);
      names.push_back(Get(c, "PortName").value_or("<none>"));
    }
    return names;
  }

  Platform platform_;
  sim::win9x::CurrentPlatform current_;
};

}  // namespace qx::mf::test
