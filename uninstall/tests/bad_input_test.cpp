// The removal operations against hostile machines under a real Windows API (Wine): INF copies that
// are binary, huge, without line feeds, locked or read-only, every oemN.inf slot taken, a device
// with a huge hardware-id list, an ENUM key with a thousand instances, instances whose Driver
// value names no key, and Windows directories near and beyond MAX_PATH. Each case checks that
// what the tables name goes and that nothing else does.
#include <gtest/gtest.h>
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "import_hook.h"
#include "oem_inf_case.h"
#include "removal.h"
#include "test_devices.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Files below the Windows directory. The helpers use wide \\?\ paths, so that they reach files
// the ANSI functions under test cannot.

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring Long(const std::string& path) { return L"\\\\?\\" + Wide(path); }

std::string RealWindowsDir() {
  char dir[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(dir, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(dir) : std::string();
}

bool WriteFileAt(const std::string& path, const std::string& content) {
  HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  CloseHandle(file);
  return ok;
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Long(path).c_str()); }
bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

void ForceDeleteFile(const std::string& path) {
  SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(Long(path).c_str());
}

// Creates every missing directory of an absolute path.
bool MakeDirectories(const std::string& path) {
  for (size_t at = path.find('\\', 3); ; at = path.find('\\', at + 1)) {
    const std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (!CreateDirectoryW(Long(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (at == std::string::npos) return true;
  }
}

// Removes a directory with everything below it.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Long(path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::string child = path + "\\" + std::string(name.begin(), name.end());
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(child);
      else
        ForceDeleteFile(child);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(Long(path).c_str());
}

std::string OemInf(const std::string& windowsDir, int number) {
  return windowsDir + "\\inf\\oem" + std::to_string(number) + ".inf";
}
std::string OemPnf(const std::string& windowsDir, int number) {
  return windowsDir + "\\inf\\oem" + std::to_string(number) + ".pnf";
}

const std::string ForeignLine = "HKR,,EnumPropPages32,,\"MsPorts.dll,SerialPortPropPageProvider\"\r\n";

// Seeded bytes of every value, NULs, line feeds and carriage returns among them.
std::string Garbage(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Little-endian UTF-16 of 8-bit text, as Unicode INF files are stored.
std::string Utf16(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

std::string Repeat(const std::string& piece, size_t size) {
  std::string text;
  text.reserve(size + piece.size());
  while (text.size() < size) text += piece;
  return text;
}

// Slots 0..255 of the real %WINDIR%\inf, put back after each test.
class OemSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    windowsDir_ = RealWindowsDir();
    ASSERT_FALSE(windowsDir_.empty());
    for (int number = 0; number <= 255; ++number)
      ASSERT_FALSE(Exists(Inf(number))) << Inf(number) << " exists before the test";
  }
  void TearDown() override {
    for (int number = 0; number <= 255; ++number) {
      RemoveTree(Inf(number));  // a directory in one case
      ForceDeleteFile(Inf(number));
      ForceDeleteFile(Pnf(number));
    }
  }
  std::string Inf(int number) const { return OemInf(windowsDir_, number); }
  std::string Pnf(int number) const { return OemPnf(windowsDir_, number); }
  void Make(int number, const std::string& content) {
    ASSERT_TRUE(WriteFileAt(Inf(number), content)) << Inf(number);
    ASSERT_TRUE(WriteFileAt(Pnf(number), "precompiled")) << Pnf(number);
  }
  std::string windowsDir_;
};

// ---------------------------------------------------------------------------------------------
// Contents no INF file should have.

std::vector<OemInfCase> ContentCases() {
  const size_t tenMiB = 10u << 20;
  const std::string garbage = Garbage(64 << 10, 1);
  std::string row1WithNul = Row1 + "\r\n";
  row1WithNul[17] = '\0';
  return {
      {1, garbage, false, "64 KiB of binary garbage with NULs"},
      {2, garbage + "\n" + Row1 + "\r\n", true, "binary garbage with NULs, then the row on a line of its own"},
      {3, std::string(1, '\0') + Row1 + "\r\n", false, "a NUL before the row: the line begins with NUL"},
      {4, row1WithNul, false, "the row with a NUL inside it"},
      {5, Repeat("; no line feed here ", 1 << 20), false, "1 MiB without a line feed"},
      {6, "[Strings]\r" + Row1 + "\r", false, "carriage returns only: the row is no line beginning"},
      {7, Repeat(ForeignLine, tenMiB), false, "10 MiB of foreign lines"},
      {8, Repeat(ForeignLine, tenMiB) + Row1 + "\r\n", true, "10 MiB of foreign lines, the row last"},
      {9, Repeat("0123456789abcdef", tenMiB), false, "10 MiB without a line feed"},
      {10, Garbage(tenMiB, 2), false, "10 MiB of binary garbage"},
      {11, "", false, "empty"},
      {12, "\xFF\xFE" + Utf16(Row1 + "\r\n"), false, "UTF-16 text: the bytes differ from the row"},
  };
}

using OemInfContent = OemSlots;

TEST_F(OemInfContent, OnlyCopiesWithAPackageLineGo) {
  const std::vector<OemInfCase> cases = ContentCases();
  for (const OemInfCase& c : cases) Make(c.number, c.content);
  // A directory in a slot: it cannot be read and must not be touched.
  ASSERT_TRUE(CreateDirectoryW(Long(Inf(40)).c_str(), nullptr));
  ASSERT_TRUE(WriteFileAt(Inf(40) + "\\" + "inner.txt", Row1 + "\r\n"));
  ASSERT_TRUE(WriteFileAt(Pnf(40), "precompiled"));
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(RemoveOemInfs(), 0);

  for (const OemInfCase& c : cases) {
    EXPECT_EQ(Exists(Inf(c.number)), !c.removed) << "oem" << c.number << ".inf: " << c.what;
    EXPECT_EQ(Exists(Pnf(c.number)), !c.removed) << "oem" << c.number << ".pnf: " << c.what;
  }
  EXPECT_TRUE(Attributes(Inf(40)) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(Exists(Inf(40) + "\\inner.txt"));
  EXPECT_TRUE(Exists(Pnf(40)));
}

// ---------------------------------------------------------------------------------------------
// Every slot taken: oem0.inf to oem255.inf, some of them the package's, some read-only.

using OemInfSlots = OemSlots;

TEST_F(OemInfSlots, AllSlotsTakenRemovesExactlyThePackageCopies) {
  std::vector<bool> removed(256, false);
  for (int number = 0; number <= 255; ++number) {
    std::string content = "[Version]\r\nSignature=\"$Windows NT$\"\r\n";
    if (number % 4 == 1) {
      const int row = (number / 4) % InfLineTable.count;
      content += std::string("[Strings]\r\n") + InfLineTable.entries[row] + "\r\n";
      // Row 10 is longer than one read and never matches; oem255 is beyond the slots.
      removed[number] = row != 9 && number != 255;
    } else if (number % 4 == 2) {
      content += "; " + Row1 + "\r\n";  // the row, but not at the beginning of the line
    } else if (number % 4 == 3) {
      content = Garbage(4096, number);
    }
    Make(number, content);
    if (number % 5 == 0) {
      ASSERT_TRUE(SetFileAttributesW(Long(Inf(number)).c_str(), FILE_ATTRIBUTE_READONLY));
    }
  }
  Make(255, Row1 + "\r\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(std::count(removed.begin(), removed.end(), true), 50);

  EXPECT_EQ(RemoveOemInfs(), 0);

  for (int number = 0; number <= 255; ++number) {
    EXPECT_EQ(Exists(Inf(number)), !removed[number]) << "oem" << number << ".inf";
    EXPECT_EQ(Exists(Pnf(number)), !removed[number]) << "oem" << number << ".pnf";
    if (!removed[number] && number % 5 == 0) {
      EXPECT_TRUE(Attributes(Inf(number)) & FILE_ATTRIBUTE_READONLY) << "oem" << number << ".inf lost read-only";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Copies that another handle or process holds.

const char HeldEvent[] = "QxBadInputHeld";
const char ReleaseEvent[] = "QxBadInputRelease";

// Run as "--hold PATH" in a second process: holds PATH open without sharing until released.
int HoldFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, HeldEvent);
  HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, ReleaseEvent);
  if (!held || !release) return 2;
  SetEvent(held);
  WaitForSingleObject(release, 60000);
  CloseHandle(file);
  return 0;
}

// A second process that holds a file open without sharing.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    held_ = CreateEventA(nullptr, TRUE, FALSE, HeldEvent);
    release_ = CreateEventA(nullptr, TRUE, FALSE, ReleaseEvent);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" --hold \"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
      return;
    CloseHandle(process_.hThread);
    HANDLE waits[] = {held_, process_.hProcess};
    holding_ = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  ~Holder() {
    SetEvent(release_);
    if (process_.hProcess) {
      WaitForSingleObject(process_.hProcess, 30000);
      CloseHandle(process_.hProcess);
    }
    CloseHandle(held_);
    CloseHandle(release_);
  }
  bool holding() const { return holding_; }

 private:
  HANDLE held_ = nullptr;
  HANDLE release_ = nullptr;
  PROCESS_INFORMATION process_ = {};
  bool holding_ = false;
};

using OemInfLocked = OemSlots;

TEST_F(OemInfLocked, HeldCopiesAreReadOrSkippedAsTheirSharingAllows) {
  // How the copy is held, whether it is the package's, and what must stay afterwards.
  struct HeldCase {
    int number;
    DWORD share;  // sharing granted by the holding handle
    bool ours;
    bool infStays;
    bool pnfStays;
    const char* what;
  } const cases[] = {
      {50, 0, true, true, true, "not shared: it cannot be opened, so it is passed over"},
      {51, FILE_SHARE_READ, true, true, false,
       "shared for reading only: read and matched, its deletion fails, its oemN.pnf goes"},
      {52, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false,
       "shared for everything: deleted"},
      {54, FILE_SHARE_READ, false, true, true, "foreign, shared for reading: read and kept"},
      {55, 0, false, true, true, "foreign, not shared"},
  };
  const std::string foreign = "[Version]\r\nSignature=\"$Windows NT$\"\r\n";
  for (const auto& c : cases) Make(c.number, c.ours ? "[Strings]\r\n" + Row1 + "\r\n" : foreign);
  Make(56, "[Strings]\r\n" + Row1 + "\r\n");
  ASSERT_FALSE(HasFatalFailure());

  std::vector<HANDLE> handles;
  for (const auto& c : cases) {
    HANDLE file = CreateFileW(Long(Inf(c.number)).c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.what;
    handles.push_back(file);
  }
  {
    // oem56.inf, the package's, held without sharing by another process.
    Holder holder(Inf(56));
    ASSERT_TRUE(holder.holding());

    EXPECT_EQ(RemoveOemInfs(), 0);

    EXPECT_TRUE(Exists(Inf(56))) << "held by another process";
    EXPECT_TRUE(Exists(Pnf(56))) << "held by another process";
  }
  for (HANDLE file : handles) CloseHandle(file);

  for (const auto& c : cases) {
    EXPECT_EQ(Exists(Inf(c.number)), c.infStays) << "oem" << c.number << ".inf: " << c.what;
    EXPECT_EQ(Exists(Pnf(c.number)), c.pnfStays) << "oem" << c.number << ".pnf: " << c.what;
  }
}

TEST_F(OemInfLocked, ReadOnlyForeignCopyKeepsItsAttribute) {
  Make(60, "[Version]\r\n; " + Row1 + "\r\n");
  Make(61, Row1 + "\r\n");
  ASSERT_FALSE(HasFatalFailure());
  for (int number : {60, 61})
    ASSERT_TRUE(SetFileAttributesW(Long(Inf(number)).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const DWORD before = Attributes(Inf(60));
  ASSERT_EQ(before & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN});

  RemoveOemInfs();

  EXPECT_EQ(Attributes(Inf(60)), before);
  EXPECT_TRUE(Exists(Pnf(60)));
  EXPECT_FALSE(Exists(Inf(61)));
  EXPECT_FALSE(Exists(Pnf(61)));
}

// Byte-range locks. Wine keeps them only against other locks: a ReadFile of a range that another
// process has locked returns the bytes all the same. So the lock is played by the C runtime's
// reads of the copy: from a chosen read on, fgets fails, as it does on Windows once a read meets
// the locked range.
std::map<std::string, int> ReadsBeforeLock;   // path -> reads that succeed
std::map<FILE*, std::pair<int, int>> Locked;  // open stream -> reads done, reads before the lock
int LockedOpens = 0;
void* RealLockFopen;
void* RealFgets;

FILE* __cdecl FopenOfLocked(const char* path, const char* mode) {
  FILE* stream = reinterpret_cast<FILE*(__cdecl*)(const char*, const char*)>(RealLockFopen)(path, mode);
  if (!stream) return stream;
  Locked.erase(stream);  // a stream of a closed file can come back for another
  const auto lock = ReadsBeforeLock.find(path);
  if (lock != ReadsBeforeLock.end()) {
    Locked[stream] = {0, lock->second};
    ++LockedOpens;
  }
  return stream;
}

char* __cdecl FgetsUpToTheLock(char* text, int size, FILE* stream) {
  const auto lock = Locked.find(stream);
  if (lock != Locked.end() && lock->second.first++ >= lock->second.second) {
    errno = EACCES;
    return nullptr;
  }
  return reinterpret_cast<char*(__cdecl*)(char*, int, FILE*)>(RealFgets)(text, size, stream);
}

TEST_F(OemInfLocked, AReadThatMeetsALockEndsTheReading) {
  const std::string lineTwo = "[Strings]\r\n" + Row1 + "\r\n";
  const std::string lineOne = Row1 + "\r\n[Strings]\r\n";
  struct {
    int number;
    std::string content;
    int readsBeforeLock;  // -1: not locked
    bool removed;
    const char* what;
  } const cases[] = {
      {70, lineTwo, 0, false, "locked from the start: nothing read, kept with its oemN.pnf"},
      {71, lineTwo, 1, false, "the package's line in the locked range: kept"},
      {72, lineOne, 1, true, "the package's line read before the locked range: deleted"},
      {73, lineTwo, -1, true, "the same copy without a lock: deleted"},
  };
  ReadsBeforeLock.clear();
  Locked.clear();
  LockedOpens = 0;
  for (const auto& c : cases) {
    Make(c.number, c.content);
    if (c.readsBeforeLock >= 0) ReadsBeforeLock[Inf(c.number)] = c.readsBeforeLock;
  }
  ASSERT_FALSE(HasFatalFailure());
  {
    ImportHook fopenHook("msvcrt.dll", "fopen", reinterpret_cast<void*>(&FopenOfLocked));
    ImportHook fgetsHook("msvcrt.dll", "fgets", reinterpret_cast<void*>(&FgetsUpToTheLock));
    ASSERT_TRUE(fopenHook.installed() && fgetsHook.installed());
    RealLockFopen = fopenHook.original();
    RealFgets = fgetsHook.original();

    EXPECT_EQ(RemoveOemInfs(), 0);
  }
  EXPECT_EQ(LockedOpens, 3) << "every locked copy was opened";
  for (const auto& c : cases) {
    EXPECT_EQ(Exists(Inf(c.number)), !c.removed) << "oem" << c.number << ".inf: " << c.what;
    EXPECT_EQ(Exists(Pnf(c.number)), !c.removed) << "oem" << c.number << ".pnf: " << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Package file names taken by something DeleteWindowsFile cannot or must not delete.

class WindowsFileOddities : public ::testing::Test {
 protected:
  void SetUp() override {
    windowsDir_ = RealWindowsDir();
    ASSERT_FALSE(windowsDir_.empty());
    for (const char* name : {"inf\\Qxpci.inf", "inf\\Qxser.inf", "inf\\QxGpx.inf", "inf\\QxGpx.pnf"})
      ASSERT_FALSE(Exists(At(name))) << name << " exists before the test";
  }
  void TearDown() override {
    for (const char* name : {"inf\\Qxpci.inf", "inf\\Qxser.inf", "inf\\QxGpx.inf", "inf\\QxGpx.pnf",
                             "inf\\Qxpci.inf.bak", "inf\\Qxpci"}) {
      RemoveTree(At(name));
      ForceDeleteFile(At(name));
    }
  }
  std::string At(const std::string& relative) const { return windowsDir_ + "\\" + relative; }
  std::string windowsDir_;
};

TEST_F(WindowsFileOddities, OnlyFilesOfThePackageNamesGo) {
  ASSERT_TRUE(CreateDirectoryW(Long(At("inf\\Qxpci.inf")).c_str(), nullptr));
  ASSERT_TRUE(WriteFileAt(At("inf\\Qxpci.inf\\inside.inf"), "x"));
  ASSERT_TRUE(WriteFileAt(At("inf\\Qxser.inf"), "held"));
  ASSERT_TRUE(WriteFileAt(At("inf\\QxGpx.inf"), "read-only, hidden, system"));
  ASSERT_TRUE(SetFileAttributesW(Long(At("inf\\QxGpx.inf")).c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(WriteFileAt(At("inf\\Qxpci.inf.bak"), "neighbour"));
  ASSERT_TRUE(WriteFileAt(At("inf\\Qxpci"), "neighbour"));
  HANDLE held = CreateFileW(Long(At("inf\\Qxser.inf")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  for (int file = 0; file < NtFileTable.count; ++file) DeleteWindowsFile(NtFileTable.entries[file]);
  CloseHandle(held);

  EXPECT_TRUE(Attributes(At("inf\\Qxpci.inf")) & FILE_ATTRIBUTE_DIRECTORY) << "a directory of the name";
  EXPECT_TRUE(Exists(At("inf\\Qxpci.inf\\inside.inf")));
  EXPECT_TRUE(Exists(At("inf\\Qxser.inf"))) << "held without sharing: its deletion fails and is passed over";
  EXPECT_FALSE(Exists(At("inf\\QxGpx.inf"))) << "read-only, hidden and system";
  EXPECT_TRUE(Exists(At("inf\\Qxpci.inf.bak")));
  EXPECT_TRUE(Exists(At("inf\\Qxpci")));
}

// ---------------------------------------------------------------------------------------------
// The Windows directory near and beyond MAX_PATH. Wine's Windows directory cannot be moved, so
// the calls that the removal code makes through this program's import table are redirected:
// GetWindowsDirectoryA reports a chosen directory, and the file functions record every path
// they are given before passing it on.

std::string ReportedWindowsDir;
std::vector<std::string> TouchedPaths;
void* RealFopen;
void* RealFindFirstFileA;
void* RealSetFileAttributesA;
void* RealDeleteFileA;

// As the system does: the directory when it fits with its terminator, else the size it needs,
// with the buffer left as it was.
UINT WINAPI ReportWindowsDir(LPSTR buffer, UINT size) {
  const UINT length = static_cast<UINT>(ReportedWindowsDir.size());
  if (size < length + 1) return length + 1;
  memcpy(buffer, ReportedWindowsDir.c_str(), length + 1);
  return length;
}

FILE* __cdecl RecordFopen(const char* path, const char* mode) {
  TouchedPaths.push_back(path);
  return reinterpret_cast<FILE*(__cdecl*)(const char*, const char*)>(RealFopen)(path, mode);
}
HANDLE WINAPI RecordFindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA found) {
  TouchedPaths.push_back(path);
  return reinterpret_cast<HANDLE(WINAPI*)(LPCSTR, LPWIN32_FIND_DATAA)>(RealFindFirstFileA)(path, found);
}
BOOL WINAPI RecordSetFileAttributesA(LPCSTR path, DWORD attributes) {
  TouchedPaths.push_back(path);
  return reinterpret_cast<BOOL(WINAPI*)(LPCSTR, DWORD)>(RealSetFileAttributesA)(path, attributes);
}
BOOL WINAPI RecordDeleteFileA(LPCSTR path) {
  TouchedPaths.push_back(path);
  return reinterpret_cast<BOOL(WINAPI*)(LPCSTR)>(RealDeleteFileA)(path);
}

// A directory C:\qxlongdir\...\ of exactly `length` characters, in components of at most 100.
std::string DirectoryOfLength(size_t length) {
  std::string dir = "C:\\qxlongdir";
  char fill = 'a';
  while (dir.size() < length) {
    const size_t component = std::min<size_t>(100, length - dir.size() - 1);
    if (component == 0) {  // one character short of a component: widen the previous one
      dir.insert(dir.size() - 1, 1, fill);
      break;
    }
    dir += "\\" + std::string(component, fill++);
  }
  return dir;
}

class LongWindowsDir : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTree("C:\\qxlongdir"); }

  // Runs what the NT-family path removes from the Windows directory with that directory
  // reported as `dir`, recording every path the file functions receive.
  void RunWith(const std::string& dir) {
    ReportedWindowsDir = dir;
    TouchedPaths.clear();
    ImportHook windowsDir("kernel32.dll", "GetWindowsDirectoryA", reinterpret_cast<void*>(&ReportWindowsDir));
    ImportHook fopenHook("msvcrt.dll", "fopen", reinterpret_cast<void*>(&RecordFopen));
    ImportHook find("kernel32.dll", "FindFirstFileA", reinterpret_cast<void*>(&RecordFindFirstFileA));
    ImportHook attributes("kernel32.dll", "SetFileAttributesA", reinterpret_cast<void*>(&RecordSetFileAttributesA));
    ImportHook remove("kernel32.dll", "DeleteFileA", reinterpret_cast<void*>(&RecordDeleteFileA));
    ASSERT_TRUE(windowsDir.installed() && fopenHook.installed() && find.installed() && attributes.installed() &&
                remove.installed());
    RealFopen = fopenHook.original();
    RealFindFirstFileA = find.original();
    RealSetFileAttributesA = attributes.original();
    RealDeleteFileA = remove.original();

    RemoveOemInfs();
    for (int file = 0; file < NtFileTable.count; ++file) DeleteWindowsFile(NtFileTable.entries[file]);
  }
};

TEST_F(LongWindowsDir, PathsStayInsideTheReportedDirectory) {
  // Paths of MAX_PATH characters or more are refused by the ANSI file functions, so a file whose
  // full path is that long stays; the lengths are chosen to keep every path clear of the one
  // length at which Wine and Windows differ (exactly MAX_PATH).
  const size_t lengths[] = {100, 240, 250, 259};
  for (size_t length : lengths) {
    SCOPED_TRACE("Windows directory of " + std::to_string(length) + " characters");
    const std::string dir = DirectoryOfLength(length);
    ASSERT_EQ(dir.size(), length);
    ASSERT_TRUE(MakeDirectories(dir + "\\inf"));
    ASSERT_TRUE(MakeDirectories(dir + "\\syswow64\\drivers"));
    std::vector<std::string> package;  // what the tables name
    for (int file = 0; file < NtFileTable.count; ++file) package.push_back(dir + "\\" + NtFileTable.entries[file]);
    for (int number : {0, 7, 254}) {
      package.push_back(OemInf(dir, number));
      package.push_back(OemPnf(dir, number));
    }
    const std::vector<std::string> foreign = {OemInf(dir, 8), OemPnf(dir, 8), dir + "\\inf\\Qxpci.inf.bak",
                                              dir + "\\syswow64\\qxui.dll.old"};
    for (const std::string& path : package) {
      ASSERT_NE(path.size(), size_t{MAX_PATH}) << path;
      ASSERT_TRUE(WriteFileAt(path, path.find("\\oem") != std::string::npos ? Row1 + "\r\n" : "package"));
    }
    for (const std::string& path : foreign) ASSERT_TRUE(WriteFileAt(path, "[Version]\r\n; " + Row1 + "\r\n"));

    RunWith(dir);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_GE(TouchedPaths.size(), 255u + NtFileTable.count);
    for (const std::string& path : TouchedPaths)
      EXPECT_EQ(path.compare(0, dir.size() + 1, dir + "\\"), 0) << "outside the Windows directory: " << path;
    for (const std::string& path : package)
      EXPECT_EQ(Exists(path), path.size() >= MAX_PATH) << path.size() << " characters: " << path;
    for (const std::string& path : foreign) EXPECT_TRUE(Exists(path)) << path;
    RemoveTree("C:\\qxlongdir");
  }
}

TEST_F(LongWindowsDir, DirectoryThatDoesNotFitTouchesNothing) {
  for (size_t length : {size_t{MAX_PATH}, size_t{MAX_PATH + 1}, size_t{400}}) {
    SCOPED_TRACE("Windows directory of " + std::to_string(length) + " characters");
    RunWith(DirectoryOfLength(length));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(TouchedPaths.empty()) << TouchedPaths.size() << " paths, the first " << TouchedPaths.front();
  }
}

// ---------------------------------------------------------------------------------------------
// Devices with huge hardware-id lists.

class HugeHardwareIdList : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& instance : made_) RemoveTestDevice(instance);  // fails for one already gone
  }
  std::string Make(const std::string& name, const std::string& rawIds) {
    std::string error;
    const std::string instance = CreateTestDevice(name, rawIds, true, &error);
    EXPECT_FALSE(instance.empty()) << name << ": " << error;
    if (!instance.empty()) made_.push_back(instance);
    return instance;
  }
  std::vector<std::string> made_;
};

TEST_F(HugeHardwareIdList, OnlyAnExactIdInTheListCounts) {
  constexpr int Count = 30000;
  std::vector<std::string> foreignIds;
  std::vector<std::string> nearMisses;
  for (int index = 0; index < Count; ++index) {
    foreignIds.push_back("QXT\\FOREIGN_DEVICE&ID_" + std::to_string(index));
    static const char* const misses[] = {"OEMPORTPE2", "OEMPORTPE24 ", "OEMPORTPE240", "oemportpe24", " OEMPORTPE24",
                                         "OEMPORTPE24\\" };
    nearMisses.push_back(misses[index % 6]);
  }
  std::vector<std::string> idLast = foreignIds;
  idLast.push_back("OEMPORTPE24");
  std::string unterminated = MultiSz(idLast);
  unterminated.resize(unterminated.size() - 2);  // no terminator after the last id, none after the list
  std::vector<std::string> afterEmpty = foreignIds;
  afterEmpty.push_back("");
  afterEmpty.push_back("OEMPORTPE24");

  struct {
    const char* name;
    std::string rawIds;
    bool removed;
    const char* what;
  } const cases[] = {
      {"QXTHA", MultiSz(idLast), true, "30,000 ids, the package's last"},
      {"QXTHB", MultiSz(nearMisses), false, "30,000 near misses"},
      {"QXTHC", MultiSz({"OEMPORTPE24" + std::string(256 << 10, 'X')}), false, "one id of 256 KiB"},
      {"QXTHD", unterminated, true, "30,000 ids without the last terminators"},
      {"QXTHE", MultiSz(afterEmpty), false,
       "the package's id after an empty string, which ends the list"},
  };
  std::vector<std::string> instances;
  for (const auto& c : cases) instances.push_back(Make(c.name, c.rawIds));
  ASSERT_FALSE(HasFailure());
  // The lists are stored and handed back whole, or the walk would not see them.
  for (const DeviceEntry& entry : ListDevices()) {
    for (size_t index = 0; index < instances.size(); ++index)
      if (entry.instanceId == instances[index]) {
        ASSERT_EQ(entry.rawIds.size(), cases[index].rawIds.size()) << cases[index].what;
      }
  }

  EXPECT_EQ(RemoveDevicesById("OEMPORTPE24"), RemovalDone);

  for (size_t index = 0; index < instances.size(); ++index)
    EXPECT_EQ(DeviceExists(instances[index]), !cases[index].removed) << cases[index].what;
}

TEST_F(HugeHardwareIdList, ManyDevicesWithTheIdGoInOneCall) {
  // Removing a device must not make the walk step over its neighbour in the list.
  constexpr int Count = 100;
  std::vector<std::string> ours;
  std::vector<std::string> foreign;
  for (int index = 0; index < Count; ++index) {
    ours.push_back(Make("QXTMANY", MultiSz({"OEMPORTPE20"})));
    if (index % 10 == 0) foreign.push_back(Make("QXTMANY", MultiSz({"OEMPORTPE20X"})));
  }
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RemoveDevicesById("OEMPORTPE20"), RemovalDone);

  const std::vector<DeviceEntry> left = ListDevices();
  auto present = [&left](const std::string& instance) {
    return std::any_of(left.begin(), left.end(),
                       [&](const DeviceEntry& entry) { return lstrcmpiA(entry.instanceId.c_str(), instance.c_str()) == 0; });
  };
  EXPECT_EQ(std::count_if(ours.begin(), ours.end(), present), 0) << "devices with the id left after one call";
  EXPECT_EQ(std::count_if(foreign.begin(), foreign.end(), present), static_cast<long>(foreign.size()));
}

// ---------------------------------------------------------------------------------------------
// HKLM\ENUM with many instances, and Driver values that name no driver key.

const char ClassPath[] = "System\\CurrentControlSet\\Services\\Class";

bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool MakeKey(const std::string& path) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Makes parent\instance with a Driver value of the given type and bytes. The instance is created
// below its opened parent: Wine's ANSI registry functions take no path of MAX_PATH characters or
// more, while a key name alone may have 255.
bool MakeKeyWithDriver(const std::string& parent, const std::string& instance, DWORD type,
                       const std::string& driver) {
  HKEY parentKey;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parentKey,
                      nullptr) != ERROR_SUCCESS)
    return false;
  HKEY key;
  const LONG created =
      RegCreateKeyExA(parentKey, instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(parentKey);
  if (created != ERROR_SUCCESS) return false;
  const LONG status = RegSetValueExA(key, "Driver", 0, type, reinterpret_cast<const BYTE*>(driver.data()),
                                     static_cast<DWORD>(driver.size()));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::string Sz(const std::string& text) { return text + '\0'; }

class EnumKeyInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    classExisted_ = KeyExists(ClassPath);
    ASSERT_FALSE(KeyExists("ENUM\\QXTEST"));
  }
  void TearDown() override {
    DeleteKeyTree(HKEY_LOCAL_MACHINE, "ENUM\\QXTEST");
    for (const char* name : {"QxTestPorts", "QxTestOther"})
      DeleteKeyTree(HKEY_LOCAL_MACHINE, (std::string(ClassPath) + "\\" + name).c_str());
    if (!classExisted_) DeleteKeyTree(HKEY_LOCAL_MACHINE, ClassPath);
  }
  const std::string ports_ = std::string(ClassPath) + "\\QxTestPorts\\";
  bool classExisted_ = false;
};

std::string Instance(int number) {
  char name[8];
  snprintf(name, sizeof name, "%04d", number);
  return name;
}

TEST_F(EnumKeyInstances, AThousandInstancesAndTheirDriverKeysGo) {
  constexpr int Count = 1000;
  const std::string device = "ENUM\\QXTEST\\*PNP0501\\";
  for (int number = 0; number < Count; ++number) {
    ASSERT_TRUE(MakeKeyWithDriver(device, Instance(number), REG_SZ, Sz("QxTestPorts\\" + Instance(number))));
    ASSERT_TRUE(MakeKey(ports_ + Instance(number) + "\\Settings"));
    if (number % 100 == 0) {
      ASSERT_TRUE(MakeKey(device + Instance(number) + "\\Device Parameters\\Deeper"));
    }
  }
  // The longest instance name a key can have, and driver keys nobody names.
  const std::string longest(255, 'L');
  const std::string longDriver(180, 'D');
  ASSERT_TRUE(MakeKeyWithDriver(device, longest, REG_SZ, Sz("QxTestPorts\\" + longDriver)));
  ASSERT_TRUE(MakeKey(ports_ + longDriver));
  ASSERT_TRUE(MakeKey(ports_ + Instance(Count)));
  ASSERT_TRUE(MakeKey(std::string(ClassPath) + "\\QxTestOther\\0000"));

  EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalDone);

  EXPECT_FALSE(KeyExists("ENUM\\QXTEST\\*PNP0501"));
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST"));
  int left = 0;
  for (int number = 0; number < Count; ++number) left += KeyExists(ports_ + Instance(number));
  EXPECT_EQ(left, 0) << "driver keys left behind";
  EXPECT_FALSE(KeyExists(ports_ + longDriver));
  EXPECT_TRUE(KeyExists(ports_ + Instance(Count)));
  EXPECT_TRUE(KeyExists(std::string(ClassPath) + "\\QxTestOther\\0000"));
}

TEST_F(EnumKeyInstances, DriverValuesThatNameNoKeyDeleteNothing) {
  struct {
    DWORD type;
    std::string value;
    const char* what;
  } const cases[] = {
      {REG_SZ, Sz(""), "empty string"},
      {REG_SZ, "", "no bytes at all"},
      {REG_DWORD, std::string(4, '\0'), "DWORD 0"},
      {REG_BINARY, std::string("\0QxTestPorts", 12), "NUL, then a key name"},
      {REG_SZ, Sz("\\"), "a lone backslash"},
      {REG_SZ, Sz("\\QxTestOther"), "a path from the root"},
      {REG_SZ, Sz("QxTestPorts\\missing"), "a key that does not exist"},
      {REG_SZ, Sz("QxTestOther"), "a class alone"},
      {REG_SZ, Sz("QxTestOther\\"), "a class and a backslash"},
      {REG_SZ, Sz("QxTestOther\\\\0000"), "a class, an empty name and an instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(MakeKeyWithDriver("ENUM\\QXTEST\\*PNP0501", "0000", c.type, c.value));
    ASSERT_TRUE(MakeKeyWithDriver("ENUM\\QXTEST\\*PNP0501", "0001", REG_SZ, Sz("QxTestPorts\\0001")));
    ASSERT_TRUE(MakeKey(ports_ + "0000\\Settings"));
    ASSERT_TRUE(MakeKey(ports_ + "0001"));
    ASSERT_TRUE(MakeKey(std::string(ClassPath) + "\\QxTestOther\\0000"));

    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalDone);

    EXPECT_FALSE(KeyExists("ENUM\\QXTEST\\*PNP0501"));
    EXPECT_FALSE(KeyExists(ports_ + "0001")) << "the one named driver key";
    EXPECT_TRUE(KeyExists(ports_ + "0000\\Settings"));
    EXPECT_TRUE(KeyExists(std::string(ClassPath) + "\\QxTestOther\\0000"));
    DeleteKeyTree(HKEY_LOCAL_MACHINE, "ENUM\\QXTEST");
  }
}

TEST_F(EnumKeyInstances, DriverValuesAreReadUpToTheirBuffer) {
  // The value is read into a buffer of 2048 bytes: a value that fills it is read (it names no key
  // that can exist, so nothing is deleted for it) and the walk goes on; a longer one cannot be read
  // and ends the removal before the ENUM key goes.
  struct {
    DWORD type;
    std::string value;
    int result;
    const char* what;
  } const cases[] = {
      {REG_SZ, Sz(std::string(2047, 'D')), RemovalDone, "2047 characters and the terminator: 2048 bytes"},
      {REG_BINARY, std::string(2048, 'D'), RemovalDone, "2048 bytes without a terminator"},
      {REG_SZ, Sz(std::string(2048, 'D')), RemovalFailed, "2049 bytes"},
      {REG_BINARY, std::string(64 << 10, 'D'), RemovalFailed, "64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(MakeKeyWithDriver("ENUM\\QXTEST\\*PNP0501", "0000", c.type, c.value));
    ASSERT_TRUE(MakeKeyWithDriver("ENUM\\QXTEST\\*PNP0501", "0001", REG_SZ, Sz("QxTestPorts\\0001")));
    ASSERT_TRUE(MakeKey(ports_ + "0001"));
    ASSERT_TRUE(MakeKey(std::string(ClassPath) + "\\QxTestOther\\0000"));

    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), c.result);

    const bool read = c.result == RemovalDone;
    EXPECT_EQ(KeyExists("ENUM\\QXTEST\\*PNP0501"), !read);
    EXPECT_EQ(KeyExists(ports_ + "0001"), !read) << "the next instance's driver key";
    EXPECT_TRUE(KeyExists(std::string(ClassPath) + "\\QxTestOther\\0000"));
    DeleteKeyTree(HKEY_LOCAL_MACHINE, "ENUM\\QXTEST");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--hold") == 0) return HoldFile(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
