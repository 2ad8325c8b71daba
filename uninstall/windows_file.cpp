#include "removal.h"

#include <stdio.h>

void DeleteWindowsFile(const char* relativePath) {
  char windowsDir[MAX_PATH];
  // A directory that does not fit is reported by its size alone and the buffer stays unwritten:
  // no path may be built from it.
  const UINT windowsDirLength = GetWindowsDirectoryA(windowsDir, MAX_PATH);
  if (windowsDirLength == 0 || windowsDirLength >= MAX_PATH) return;
  char path[2 * MAX_PATH];
  snprintf(path, sizeof path, "%s\\%s", windowsDir, relativePath);

  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  // A read-only file cannot be deleted.
  if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path, FILE_ATTRIBUTE_ARCHIVE);
  FindClose(search);
  DeleteFileA(path);
}
