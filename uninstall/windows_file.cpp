#include "removal.h"

#include <stdio.h>

void DeleteWindowsFile(const char* relativePath) {
  char windowsDir[MAX_PATH];
  GetWindowsDirectoryA(windowsDir, MAX_PATH);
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
