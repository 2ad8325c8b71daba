// The system keeps every INF it installs as %WINDIR%\inf\oemN.inf with a precompiled oemN.pnf
// beside it; the package's copies are recognised by the lines that only its INF files carry.
#include "removal.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int OemInfSlots = 255;      // oem0.inf .. oem254.inf
constexpr int LineBufferSize = 260;
constexpr int LineReadLimit = 80;     // fgets keeps at most 79 characters per read

bool StartsWithInfLine(const char* text) {
  for (int row = 0; row < InfLineTable.count; ++row) {
    const char* line = InfLineTable.entries[row];
    if (strncmp(text, line, strlen(line)) == 0) return true;
  }
  return false;
}

bool HasPackageLine(FILE* file) {
  char text[LineBufferSize];
  for (;;) {
    memset(text, 0, sizeof text);
    if (!fgets(text, LineReadLimit, file)) return false;
    if (StartsWithInfLine(text)) return true;
  }
}

}  // namespace

int RemoveOemInfs() {
  char windowsDir[MAX_PATH];
  GetWindowsDirectoryA(windowsDir, MAX_PATH);

  for (int number = 0; number < OemInfSlots; ++number) {
    char infPath[2 * MAX_PATH];
    snprintf(infPath, sizeof infPath, "%s\\inf\\oem%d.inf", windowsDir, number);
    FILE* file = fopen(infPath, "rb");
    if (!file) continue;
    const bool ours = HasPackageLine(file);
    fclose(file);
    if (!ours) continue;

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(infPath, &found);
    if (search != INVALID_HANDLE_VALUE && (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesA(infPath, FILE_ATTRIBUTE_ARCHIVE);
    DeleteFileA(infPath);
    // The precompiled copy goes too; a read-only one stays, as its attributes are left alone.
    char pnfPath[2 * MAX_PATH];
    snprintf(pnfPath, sizeof pnfPath, "%s\\inf\\oem%d.pnf", windowsDir, number);
    DeleteFileA(pnfPath);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
  return 0;
}
