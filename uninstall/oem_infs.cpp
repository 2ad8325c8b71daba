// The system keeps every INF it installs as %WINDIR%\inf\oemN.inf with a precompiled oemN.pnf
// beside it; the package's copies are recognised by the lines that only its INF files carry.
#include "inf_lines.h"
#include "removal.h"

#include <io.h>
#include <stdio.h>

namespace {

constexpr int OemInfSlots = 255;  // oem0.inf .. oem254.inf

}  // namespace

int RemoveOemInfs() {
  char windowsDir[MAX_PATH];
  // A directory that does not fit is reported by its size alone and the buffer stays unwritten:
  // no path may be built from it.
  const UINT windowsDirLength = GetWindowsDirectoryA(windowsDir, MAX_PATH);
  if (windowsDirLength == 0 || windowsDirLength >= MAX_PATH) return 0;

  for (int number = 0; number < OemInfSlots; ++number) {
    char infPath[2 * MAX_PATH];
    snprintf(infPath, sizeof infPath, "%s\\inf\\oem%d.inf", windowsDir, number);
    FILE* file = fopen(infPath, "rb");
    if (!file) continue;
    // Every read that returns text takes at least one byte, so a copy that keeps its length ends
    // within that many reads and one more. A copy that grows while it is read, or whose reading
    // never reports the end, is given up there and left.
    const long long length = _filelengthi64(_fileno(file));
    const bool ours = length >= 0 && PackageLineRowWithin(file, static_cast<unsigned long long>(length) + 1) != 0;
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
