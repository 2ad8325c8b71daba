// Removes the serial board package after a confirmation and reports the outcome in one message box.
#include <windows.h>

#include "removal.h"
#include "resource.h"

namespace {

const char Caption[] = "PCI2X/PE2X Uninstall";
constexpr int MessageSize = 100;

void Say(HINSTANCE instance, UINT textId, UINT style, int* answer) {
  char text[MessageSize];
  LoadStringA(instance, textId, text, MessageSize);
  const int pressed = MessageBoxA(nullptr, text, Caption, style);
  if (answer) *answer = pressed;
}

// NT family: devices go through SetupAPI.
UINT RemoveForNt() {
  RemoveOemInfs();
  for (int file = 0; file < NtFileTable.count; ++file) DeleteWindowsFile(NtFileTable.entries[file]);
  return RemoveDevicesInPasses(HardwareIdTable) ? IDS_DONE : IDS_NOT_FOUND;
}

// Windows 9x: the boards' ENUM keys for revisions 00 to 08; only when one existed are the port
// children's keys and the driver files removed.
UINT RemoveForWin9x() {
  static const char* const BoardIdFormats[] = {
      "PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A&REV_0%d",
      "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_0%d",
  };
  bool found = false;
  for (int revision = 0; revision <= 8; ++revision) {
    for (const char* format : BoardIdFormats) {
      char boardId[64];
      wsprintfA(boardId, format, revision);
      if (RemoveEnumKey(boardId) == RemovalDone) found = true;
    }
  }
  if (!found) return IDS_NOT_FOUND;

  RemoveEnumKey("PCI20\\*PNP0501");
  RemoveEnumKey("PCI24\\*PNP0501");
  DeleteWindowsFile("inf\\other\\NIVRA Systems,Inc.Qxpci.inf");
  DeleteWindowsFile("inf\\other\\NIVRA Systems,Inc.Qxser.inf");
  DeleteWindowsFile("inf\\Qxpci.inf");
  DeleteWindowsFile("inf\\Qxpci.pnf");
  DeleteWindowsFile("inf\\Qxser.inf");
  DeleteWindowsFile("inf\\Qxser.pnf");
  DeleteWindowsFile("system\\Qxserial.vxd");
  DeleteWindowsFile("system\\Qxmf.vxd");
  DeleteWindowsFile("system\\Qxserui.dll");
  return IDS_DONE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  int answer = 0;
  Say(instance, IDS_CONFIRM, MB_YESNO, &answer);
  if (answer != IDYES) return 0;

  OSVERSIONINFOA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);

  UINT outcome;
  switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32_NT:
      outcome = RemoveForNt();
      break;
    case VER_PLATFORM_WIN32_WINDOWS:
      outcome = RemoveForWin9x();
      break;
    default:
      outcome = IDS_NOT_SUPPORTED;
      break;
  }
  Say(instance, outcome, MB_OK, nullptr);
  return 0;
}
