// The removal operations against a real Windows API (Wine): files under %WINDIR%, devices made
// with SetupAPI, keys in HKLM. Every test puts back what it made.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "import_hook.h"
#include "oem_inf_case.h"
#include "removal.h"
#include "test_devices.h"
#include "test_machine.h"

namespace {

// The assertion ends only this helper, not the calling test, so callers check HasFatalFailure()
// before they go on.
void MakeReadOnly(const std::string& relative) {
  ASSERT_TRUE(SetFileAttributesA(WindowsPath(relative).c_str(), FILE_ATTRIBUTE_READONLY)) << relative;
}

// The attribute is reset first because DeleteFileA refuses a read-only file. Both results are
// ignored, so this also serves as cleanup for a file that is already gone.
void ForceDelete(const std::string& relative) {
  SetFileAttributesA(WindowsPath(relative).c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(WindowsPath(relative).c_str());
}

// The number is not padded: 3 gives inf\oem3.inf, relative to the Windows directory.
std::string OemInf(int number) { return "inf\\oem" + std::to_string(number) + ".inf"; }
std::string OemPnf(int number) { return "inf\\oem" + std::to_string(number) + ".pnf"; }

// ---------------------------------------------------------------------------------------------
// Tables

TEST(RemovalTables, CountsAndInfLineLengths) {
  // The counts are written out here instead of taken from the tables, so an entry added or lost
  // fails the test.
  EXPECT_EQ(HardwareIdTable.count, 14);
  EXPECT_EQ(NtFileTable.count, 9);
  // This one has to be fatal: the loop below runs to the table's count and would index past the 14
  // lengths if the table were longer.
  ASSERT_EQ(InfLineTable.count, 14);
  // The lengths matter to the scan of the INF copies, which reads pieces of 79 characters: row 9
  // with 78 fits into a piece, row 10 with 80 cannot.
  const size_t lengths[] = {56, 56, 60, 60, 66, 71, 68, 77, 78, 80, 42, 45, 45, 50};
  for (int row = 0; row < InfLineTable.count; ++row)
    EXPECT_EQ(strlen(InfLineTable.entries[row]), lengths[row]) << "row " << row + 1;
  // Rows that separate name and value with a blank and a tab.
  for (int row : {0, 1, 2, 3, 4, 10, 11, 12, 13})
    EXPECT_NE(strstr(InfLineTable.entries[row], " \t= \""), nullptr) << "row " << row + 1;
}

// A wrong character in any entry would leave that device, file or INF copy behind without notice.
TEST(RemovalTables, EntriesInTheirOrder) {
  // The expected entries are spelled out a second time on purpose. Expectations built from the
  // tables themselves would agree with any typing error in them.
  const std::vector<std::string> ids = {
      "GPXLINK24", "GPXLINKPE20", "GPXLINKPE24", "GPXLINKPCI20RD", "OEMPORT", "OEMPORT24", "OEMPORTPE20",
      "OEMPORTPE24", "OEMPORTPCI20RD", "PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A",
      "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A", "PCI\\VEN_13A8&DEV_0152&SUBSYS_60027C3A",
      "PCI\\VEN_13A8&DEV_0154&SUBSYS_60037C3A", "PCI\\VEN_13A8&DEV_0152&SUBSYS_60037C3A"};
  const std::vector<std::string> files = {
      "inf\\Qxpci.inf", "inf\\Qxpci.pnf", "inf\\Qxser.inf", "inf\\Qxser.pnf", "inf\\QxGpx.inf", "inf\\QxGpx.pnf",
      "syswow64\\qxui.dll", "syswow64\\drivers\\mpcom64.sys", "syswow64\\drivers\\Gpxlink64.sys"};
  const std::vector<std::string> lines = {
      "OEMPNP0501.DeviceDesc \t= \"QVX-PCI20 Communications Port\"",
      "OEMPNP0501.DeviceDesc \t= \"QVX-PCI24 Communications Port\"",
      "OEMPNP0501.DeviceDesc.PE20 \t= \"QVX-PE20 Communications Port\"",
      "OEMPNP0501.DeviceDesc.PE24 \t= \"QVX-PE24 Communications Port\"",
      "OEMPNP0501.DeviceDesc.PCI20RD \t= \"QVX-PCI20RD Communications Port\"",
      "PCI\\VEN_13A8&DEV_0152.DeviceDesc=\"QVX-PCI20 Dual Port Serial PCI Board\"",
      "PCI\\VEN_13A8&DEV_0154.DeviceDesc=\"QVX-PCI24 4 Port Serial PCI Board\"",
      "PCI\\VEN_13A8&DEV_0152.DeviceDesc=\"QVX-PE20 Dual Port Serial PCIExpress Board\"",
      "PCI\\VEN_13A8&DEV_0154.DeviceDescPE24=\"QVX-PE24 4 Port Serial PCIExpress Board\"",
      "PCI\\VEN_13A8&DEV_0152.DeviceDescPCI20RD=\"QVX-PCI20RD Dual Port Serial PCI Board\"",
      "GPXLINK.DeviceDesc \t= \"QVX-PCI24 Board ID\"",
      "GPXLINKPE20.DeviceDesc \t= \"QVX-PE20 Board ID\"",
      "GPXLINKPE24.DeviceDesc \t= \"QVX-PE24 Board ID\"",
      "GPXLINKPCI20RD.DeviceDesc \t= \"QVX-PCI20RD Gpxlink\""};
  // The tables are held by reference and paired with a name, so that a mismatch tells which table
  // and which row it came from.
  struct {
    const StringTable& table;
    const std::vector<std::string>& expected;
    const char* name;
  } const tables[] = {{HardwareIdTable, ids, "HardwareIdTable"}, {NtFileTable, files, "NtFileTable"},
                      {InfLineTable, lines, "InfLineTable"}};
  for (const auto& t : tables) {
    // Equal sizes are required before the loop, because it indexes the expected vector with the
    // table's own row numbers.
    ASSERT_EQ(static_cast<size_t>(t.table.count), t.expected.size()) << t.name;
    // The comparison is by content, not by pointer, because one side of it is a std::string.
    for (int row = 0; row < t.table.count; ++row)
      EXPECT_EQ(t.table.entries[row], t.expected[row]) << t.name << " row " << row + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// RemoveOemInfs


std::vector<OemInfCase> OemCases() {
  // The two pads place the same 45-character row 13 differently. After 79 characters the first
  // piece is full and the row opens the second one, so it is found. After 40 characters it starts
  // in the middle of the first piece, with 39 of its characters there and 6 in the next, so it is
  // not found.
  const std::string pad79(79, ';');  // fills exactly one read
  const std::string pad40(40, ';');
  return {
      {3, Row1 + " ; first line, more after it\r\n[Strings]\r\n", true, "row 1 with its tab, first line"},
      {4, "OEMPNP0501.DeviceDesc  = \"QVX-PCI20 Communications Port\"\r\n", false, "blank instead of the tab"},
      {5, "[Strings]\r\nPCI\\VEN_13A8&DEV_0152.DeviceDescPCI20RD=\"QVX-PCI20RD Dual Port Serial PCI Board\"\r\n",
       false, "only row 10, 80 characters"},
      {6, "[Strings]\r\n\r\nPCI\\VEN_13A8&DEV_0154.DeviceDescPE24=\"QVX-PE24 4 Port Serial PCIExpress Board\"\r\n",
       true, "row 9, 78 characters"},
      {7, "PCI\\VEN_13A8&DEV_0152.DeviceDesc=\"QVX-PE20 Dual Port Serial PCIExpress Board\"\r\n", true,
       "row 8, 77 characters"},
      {8, pad79 + "GPXLINKPE24.DeviceDesc \t= \"QVX-PE24 Board ID\"\r\n", true,
       "row 13 at the start of the second 79-character piece"},
      {9, pad40 + "GPXLINKPE24.DeviceDesc \t= \"QVX-PE24 Board ID\"\r\n", false, "row 13 inside a piece"},
      {10, "gpxlink.devicedesc \t= \"QVX-PCI24 Board ID\"\r\n", false, "row 11 in lower case"},
      {11, "OEMPNP0501.DeviceDesc \t= \"QVX-PCI24 Communications Port\r\n", false,
       "row 2 without its closing quote"},
      {12, "[Version]\r\nSignature=\"$Windows NT$\"\r\n", false, "no line of the package"},
      {254, "GPXLINKPCI20RD.DeviceDesc \t= \"QVX-PCI20RD Gpxlink\"\n", true, "row 14 in the last slot"},
      {255, Row1 + "\r\n", false, "oem255 is beyond the slots"},
  };
}

// Makes pairs of oemN.inf and oemN.pnf and remembers their numbers, so that TearDown deletes both
// files of each pair, whatever the scan left. GoogleTest runs TearDown after a failed assertion in
// the test too, so no copy is left to disturb a later scan.
class OemInfScan : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int number : made_) {
      ForceDelete(OemInf(number));
      ForceDelete(OemPnf(number));
    }
  }
  void Make(int number, const std::string& content) {
    // The number is recorded before anything is written, so a pair that was only half made is
    // cleaned up as well.
    made_.push_back(number);
    WriteWindowsFile(OemInf(number), content);
    WriteWindowsFile(OemPnf(number), "precompiled");
  }
  std::vector<int> made_;
};

// All copies exist before the single scan, so the test also shows that a copy which is kept does
// not end it: oem4 and oem5 stay and oem6 must still go, and so on up to 254, the last number
// scanned.
TEST_F(OemInfScan, DeletesExactlyTheCopiesWithAPackageLine) {
  const std::vector<OemInfCase> cases = OemCases();
  for (const OemInfCase& c : cases) Make(c.number, c.content);
  ASSERT_FALSE(HasFatalFailure());

  // The result is 0 even though several copies are meant to stay; a copy without a package line is
  // not an error.
  EXPECT_EQ(RemoveOemInfs(), 0);

  for (const OemInfCase& c : cases) {
    // The .pnf has to share the fate of its .inf: both gone for a removed case, both still there
    // for the others.
    EXPECT_EQ(WindowsFileExists(OemInf(c.number)), !c.removed) << "oem" << c.number << ".inf: " << c.what;
    EXPECT_EQ(WindowsFileExists(OemPnf(c.number)), !c.removed) << "oem" << c.number << ".pnf: " << c.what;
  }
}

TEST_F(OemInfScan, ReadOnlyInfIsMadeWritableButReadOnlyPnfStays) {
  Make(20, Row1 + "\r\n");
  MakeReadOnly(OemInf(20));
  MakeReadOnly(OemPnf(20));
  Make(21, Row1 + "\r\n");
  MakeReadOnly(OemInf(21));
  ASSERT_FALSE(HasFatalFailure());

  RemoveOemInfs();

  EXPECT_FALSE(WindowsFileExists(OemInf(20)));
  // This file outlives the scan with its read-only attribute, which is why the fixture cleans up
  // with ForceDelete and not with a plain deletion.
  EXPECT_TRUE(WindowsFileExists(OemPnf(20)));
  EXPECT_FALSE(WindowsFileExists(OemInf(21)));
  EXPECT_FALSE(WindowsFileExists(OemPnf(21)));
}

// ---------------------------------------------------------------------------------------------
// DeleteWindowsFile

TEST(WindowsFile, DeletesWritableAndReadOnlyFiles) {
  struct {
    const char* path;
    bool readOnly;
  } const cases[] = {{"inf\\QxTestWritable.inf", false}, {"inf\\QxTestReadOnly.pnf", true}};
  // Both files are made before the first deletion, so the fatal-failure check after this loop
  // covers the whole preparation.
  for (const auto& c : cases) {
    WriteWindowsFile(c.path, "x");
    if (c.readOnly) MakeReadOnly(c.path);
  }
  ASSERT_FALSE(HasFatalFailure());

  for (const auto& c : cases) {
    DeleteWindowsFile(c.path);
    EXPECT_FALSE(WindowsFileExists(c.path)) << c.path;
    // Runs after the expectation, so a file that DeleteWindowsFile failed to delete is reported
    // first and then still removed.
    ForceDelete(c.path);
  }
}

// The file is asserted to be absent first; otherwise the test could pass by an ordinary deletion.
// The last check shows that the call does not create the file either.
TEST(WindowsFile, MissingFileIsPassedOver) {
  ASSERT_FALSE(WindowsFileExists("inf\\QxTestMissing.inf"));
  DeleteWindowsFile("inf\\QxTestMissing.inf");
  EXPECT_FALSE(WindowsFileExists("inf\\QxTestMissing.inf"));
}

// ---------------------------------------------------------------------------------------------
// The hardware-id walk. Each list is placed so that its last byte is the last readable byte before
// an inaccessible page: a walk that looks past the returned size faults.

class HardwareIdWalk : public ::testing::Test {
 protected:
  // Reserves two adjacent pages and blocks the second. With pages of 4096 bytes, offsets 0 to 4095
  // can be read, and touching offset 4096 raises an access violation instead of quietly returning
  // a neighbouring byte.
  void SetUp() override {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(base_, nullptr);
    // VirtualProtect fails without a place for the previous protection, so the variable is needed
    // although its value is not used.
    DWORD old;
    ASSERT_TRUE(VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old));
  }
  // TearDown also runs when SetUp failed, hence the test for null. With MEM_RELEASE the size must
  // be 0, which frees both pages at once.
  void TearDown() override {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // Copies the bytes so that they end exactly at the blocked page: the 9 bytes of "OEMPORT\0\0"
  // start at offset 4087 of a 4096-byte page. For an empty list the returned pointer is the
  // blocked page itself, so even a single read faults. The list may not exceed one page, and the
  // next call overwrites it.
  const char* AtPageEnd(const std::string& bytes) {
    char* at = base_ + page_ - bytes.size();
    // memcpy with the explicit size keeps the zero bytes inside the list; a string copy would stop
    // at the first of them.
    memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  char* base_ = nullptr;
  DWORD page_ = 0;
};

TEST_F(HardwareIdWalk, EveryStringIsBoundedByTheReturnedSize) {
  using namespace std::string_literals;
  // The s suffix on the lists keeps the embedded zero bytes and the exact length. A plain literal
  // would be cut at its first zero when converted to std::string, and "ROOT\\X\0OEMPORT" would
  // lose the very string that is searched for.
  struct {
    std::string bytes;
    const char* id;
    int count;
  } const cases[] = {
      {"OEMPORT\0\0"s, "OEMPORT", 1},
      {"OEMPORT24\0\0"s, "OEMPORT", 0},
      {"OEMPORT\0\0"s, "OEMPORT24", 0},
      {"oemport\0\0"s, "OEMPORT", 0},
      {"ROOT\\X\0OEMPORT\0\0"s, "OEMPORT", 1},
      {"OEMPORT\0ROOT\\X\0OEMPORT\0\0"s, "OEMPORT", 2},  // listed twice
      {"OEMPORT"s, "OEMPORT", 1},                         // no terminator at all
      {"ROOT\\X\0OEMPORT"s, "OEMPORT", 1},                // last string unterminated
      {"ROOT\\X\0OEMPORT24"s, "OEMPORT", 0},
      {"ROOT\\X\0OEMPOR"s, "OEMPORT", 0},                // a prefix of the id, cut by the size
      {"\0OEMPORT\0\0"s, "OEMPORT", 0},                  // an empty first string ends the list
      {""s, "OEMPORT", 0},
  };
  for (const auto& c : cases) {
    const char* list = AtPageEnd(c.bytes);
    // The size passed is the full byte count, terminators included. For "ROOT\\X\0OEMPOR" it is
    // 13, which leaves 6 bytes for the second string, one fewer than the id has, so comparing the
    // seventh character would already fault.
    EXPECT_EQ(CountIdInMultiString(list, static_cast<DWORD>(c.bytes.size()), c.id), c.count)
        << "list of " << c.bytes.size() << " bytes, id " << c.id;
  }
}

// ---------------------------------------------------------------------------------------------
// RemoveDevicesById

using DeviceRemoval = MadeDevices;

// The match has to be on the whole string and on its case: OEMPORT must leave OEMPORT24, oemport
// and the device whose only id carries a further &REV_01 suffix. The wanted id is second in its
// list, so looking at the first string alone is not enough.
TEST_F(DeviceRemoval, RemovesOnlyDevicesCarryingTheExactId) {
  const std::string noIds = Make("QXTA", "", false);
  const std::string oemport = Make("QXTB", MultiSz({"QXT-FIRST", "OEMPORT"}));
  const std::string oemport24 = Make("QXTC", MultiSz({"OEMPORT24"}));
  const std::string lower = Make("QXTD", MultiSz({"oemport"}));
  const std::string decoy = Make("QXTE", MultiSz({"PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A&REV_01"}));
  ASSERT_FALSE(HasFailure());
  // The device without ids comes first, so the walk has to pass over it to reach the others.
  ASSERT_LT(IndexOf(noIds), IndexOf(oemport));

  // Each step lists all devices gone so far, not only those it removes itself. The second step
  // repeats OEMPORT: its device is gone by then, so the result changes to RemovalFailed and
  // nothing else may disappear.
  struct {
    const char* id;
    int result;
    std::vector<std::string> gone;
  } const steps[] = {
      {"OEMPORT", RemovalDone, {oemport}},
      {"OEMPORT", RemovalFailed, {oemport}},
      {"OEMPORT24", RemovalDone, {oemport, oemport24}},
      {"PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A", RemovalFailed, {oemport, oemport24}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(RemoveDevicesById(step.id), step.result) << step.id;
    for (const std::string& instance : {noIds, oemport, oemport24, lower, decoy}) {
      const bool gone = std::find(step.gone.begin(), step.gone.end(), instance) != step.gone.end();
      EXPECT_EQ(DeviceExists(instance), !gone) << instance << " after " << step.id;
    }
  }
}

// Two of the devices share a device name and differ only in their instance, and the third has the
// id in second place. One call must reach all three, so the walk may neither stop at the first
// removal nor skip the device after it.
TEST_F(DeviceRemoval, RemovesEveryDeviceWithTheIdInOneCall) {
  const std::string first = Make("QXTF", MultiSz({"OEMPORTPE20"}));
  const std::string second = Make("QXTF", MultiSz({"OEMPORTPE20"}));
  const std::string third = Make("QXTG", MultiSz({"QXT-OTHER", "OEMPORTPE20"}));
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RemoveDevicesById("OEMPORTPE20"), RemovalDone);
  EXPECT_FALSE(DeviceExists(first));
  EXPECT_FALSE(DeviceExists(second));
  EXPECT_FALSE(DeviceExists(third));
}

// The ids are stored as bare strings without MultiSz, so no zero byte ends them. The longer id
// begins with the wanted one, so a match that looked only at the first 7 characters would wrongly
// remove it.
TEST_F(DeviceRemoval, IdListWithoutTerminatorIsReadWithinItsSize) {
  const std::string exact = Make("QXTH", "OEMPORT");
  const std::string longer = Make("QXTI", "OEMPORT24");
  ASSERT_FALSE(HasFailure());
  // Reads the stored values back first. If storing them had added a terminator, the removal below
  // would succeed without ever meeting an unterminated list.
  for (const DeviceEntry& entry : ListDevices()) {
    if (entry.instanceId == exact) {
      ASSERT_EQ(entry.rawIds, "OEMPORT") << "stored ids were changed";
    }
    if (entry.instanceId == longer) {
      ASSERT_EQ(entry.rawIds, "OEMPORT24") << "stored ids were changed";
    }
  }

  EXPECT_EQ(RemoveDevicesById("OEMPORT"), RemovalDone);
  EXPECT_FALSE(DeviceExists(exact));
  EXPECT_TRUE(DeviceExists(longer));
}

// A hardware-id value of 0 bytes: its query fails for a buffer too small, needing 0 bytes, however
// often it is asked. Such a device has no id and is passed over; the walk goes on behind it.
TEST_F(DeviceRemoval, AnEmptyIdListIsPassedOver) {
  const std::string empty = Make("QXTN", "");
  const std::string after = Make("QXTO", MultiSz({"OEMPORT"}));
  ASSERT_FALSE(HasFailure());
  // The empty list must come first in the enumeration; behind the other device it would be met too
  // late to show that the walk goes on.
  ASSERT_LT(IndexOf(empty), IndexOf(after));

  EXPECT_EQ(RemoveDevicesById("OEMPORT"), RemovalDone);
  EXPECT_TRUE(DeviceExists(empty));
  EXPECT_FALSE(DeviceExists(after));
}

// The device's id is the wanted one with a 2 appended, so nothing matches. A walk that finds no
// device gives the same result as one whose removals were refused; RemovalNotFound is what comes
// back when there is no device list at all.
TEST_F(DeviceRemoval, NoMatchingDeviceGivesTwo) {
  Make("QXTJ", MultiSz({"OEMPORTPCI20RD2"}));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(RemoveDevicesById("OEMPORTPCI20RD"), RemovalFailed);
}

// ---------------------------------------------------------------------------------------------
// RemoveDevicesById when SetupAPI fails. The calls the removal code makes through this program's
// import table are redirected so that they fail for one chosen device.

std::string FailingInstance;
DWORD FailingError = 0;
void* RealGetDeviceProperty = nullptr;
void* RealCallClassInstaller = nullptr;

// A null device gives false, because class installer calls may concern a whole device set and then
// carry no device. Instance ids are compared without regard to case, and a device whose id cannot
// be read counts as a different one.
bool IsFailingDevice(HDEVINFO devices, PSP_DEVINFO_DATA device) {
  char instance[512];
  return device && SetupDiGetDeviceInstanceIdA(devices, device, instance, sizeof instance, nullptr) &&
         lstrcmpiA(instance, FailingInstance.c_str()) == 0;
}

// Counted so that the test of whole passes can tell how many lists were requested.
int DeviceListsAskedFor = 0;
HDEVINFO WINAPI NoDeviceList(const GUID*, PCSTR, HWND, DWORD) {
  ++DeviceListsAskedFor;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return INVALID_HANDLE_VALUE;
}

// Fails every property query for the chosen device, whatever property is asked for. The reason
// travels in the last-error value, which the removal code uses to choose between passing over the
// device and ending the search.
BOOL WINAPI FailingGetDeviceProperty(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                     PBYTE buffer, DWORD size, PDWORD required) {
  if (IsFailingDevice(devices, device)) {
    SetLastError(FailingError);
    return FALSE;
  }
  return reinterpret_cast<decltype(&SetupDiGetDeviceRegistryPropertyA)>(RealGetDeviceProperty)(
      devices, device, property, type, buffer, size, required);
}

// Only DIF_REMOVE is refused. Other requests for the chosen device, and all requests for other
// devices, reach the real function.
BOOL WINAPI RefusingClassInstaller(DI_FUNCTION function, HDEVINFO devices, PSP_DEVINFO_DATA device) {
  if (function == DIF_REMOVE && IsFailingDevice(devices, device)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return reinterpret_cast<decltype(&SetupDiCallClassInstaller)>(RealCallClassInstaller)(function, devices, device);
}

int RemovalsOfFailing = 0;

BOOL WINAPI RefusingTheFirstRemoval(DI_FUNCTION function, HDEVINFO devices, PSP_DEVINFO_DATA device) {
  // The counter stands last in the condition, so it rises only for removals of the chosen device.
  // The first one sees 0, is refused and leaves 1; the second sees 1, goes through to Windows and
  // leaves 2.
  if (function == DIF_REMOVE && IsFailingDevice(devices, device) && RemovalsOfFailing++ == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return reinterpret_cast<decltype(&SetupDiCallClassInstaller)>(RealCallClassInstaller)(function, devices, device);
}

using DeviceRemovalFailures = DeviceRemoval;

// Each listing of the id in a device's list asks for the removal: one refused the first
// time is asked for again, and the device goes.
TEST_F(DeviceRemovalFailures, AnIdListedTwiceAsksForTheRemovalTwice) {
  const std::string device = Make("QXTL", MultiSz({"OEMPORTPE24", "QXT-OTHER", "OEMPORTPE24"}));
  ASSERT_FALSE(HasFailure());
  FailingInstance = device;
  RemovalsOfFailing = 0;
  {
    // The hook lives only inside this block, so the check of the device below runs after its
    // lifetime has ended.
    ImportHook hook("setupapi.dll", "SetupDiCallClassInstaller", reinterpret_cast<void*>(&RefusingTheFirstRemoval));
    ASSERT_TRUE(hook.installed());
    RealCallClassInstaller = hook.original();
    EXPECT_EQ(RemoveDevicesById("OEMPORTPE24"), RemovalDone);
  }
  // Exactly two requests, one for each listing of the id; the QXT-OTHER between them adds none.
  EXPECT_EQ(RemovalsOfFailing, 2);
  EXPECT_FALSE(DeviceExists(device));
}

// RemovalNotFound here means that the search could not even start, which keeps it apart from a
// search that found nothing and gives RemovalFailed.
TEST_F(DeviceRemovalFailures, WithoutADeviceListNothingIsRemovedAndTheResultIsOne) {
  const std::string device = Make("QXTK", MultiSz({"OEMPORTPE24"}));
  ASSERT_FALSE(HasFailure());
  {
    ImportHook hook("setupapi.dll", "SetupDiGetClassDevsA", reinterpret_cast<void*>(&NoDeviceList));
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(RemoveDevicesById("OEMPORTPE24"), RemovalNotFound);
  }
  EXPECT_TRUE(DeviceExists(device));
}

// Three devices with the id, in enumeration order; the query of one of them fails.
TEST_F(DeviceRemovalFailures, AnUnexpectedQueryErrorEndsTheSearchWithTheResultSoFar) {
  // The failing member is an index into the three devices, and gone holds one flag for each. With
  // the middle query failing, ERROR_NO_SUCH_DEVINST leaves the first device removed and the third
  // untouched, while ERROR_INVALID_DATA skips only the middle one and the third goes too.
  struct {
    int failing;
    DWORD error;
    int result;
    std::vector<bool> gone;
    const char* what;
  } const cases[] = {
      {1, ERROR_NO_SUCH_DEVINST, RemovalDone, {true, false, false},
       "after a removal: the result stays 0, the devices from the failing one on stay"},
      {0, ERROR_NO_SUCH_DEVINST, RemovalFailed, {false, false, false}, "before any removal: 2"},
      {1, ERROR_INVALID_DATA, RemovalDone, {true, false, true}, "no ids: passed over, the search goes on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> devices;
    for (const char* name : {"QXTLA", "QXTLB", "QXTLC"}) devices.push_back(Make(name, MultiSz({"OEMPORTPE24"})));
    for (const std::string& device : devices) ASSERT_FALSE(device.empty());
    // The expectations depend on which device is met first, so the enumeration order is verified
    // and not assumed from the order of creation.
    ASSERT_LT(IndexOf(devices[0]), IndexOf(devices[1]));
    ASSERT_LT(IndexOf(devices[1]), IndexOf(devices[2]));
    FailingInstance = devices[c.failing];
    FailingError = c.error;
    {
      ImportHook hook("setupapi.dll", "SetupDiGetDeviceRegistryPropertyA",
                      reinterpret_cast<void*>(&FailingGetDeviceProperty));
      ASSERT_TRUE(hook.installed());
      RealGetDeviceProperty = hook.original();
      EXPECT_EQ(RemoveDevicesById("OEMPORTPE24"), c.result);
    }
    for (size_t index = 0; index < devices.size(); ++index) {
      EXPECT_EQ(DeviceExists(devices[index]), !c.gone[index]) << devices[index];
      // Devices that stayed are removed before the next case. They carry the same id and would
      // otherwise be found by its search, spoiling both its result and its order.
      if (DeviceExists(devices[index])) RemoveTestDevice(devices[index]);
    }
  }
}

TEST_F(DeviceRemovalFailures, ARefusedRemovalLeavesTheResultAsItWas) {
  // A single successful removal is enough for RemovalDone, whether the refusal comes before or
  // after it. Only the last case, with one device and that one refused, ends in RemovalFailed.
  struct {
    int count;
    int refused;
    int result;
    std::vector<bool> gone;
    const char* what;
  } const cases[] = {
      {3, 0, RemovalDone, {false, true, true}, "the first refused: the others still go"},
      {3, 2, RemovalDone, {true, true, false}, "the last refused after removals: still 0"},
      {1, 0, RemovalFailed, {false}, "the only one refused: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> devices;
    for (int index = 0; index < c.count; ++index) devices.push_back(Make("QXTM", MultiSz({"GPXLINKPE20"})));
    for (const std::string& device : devices) ASSERT_FALSE(device.empty());
    // Chosen by its position in the order of creation; the refusal itself goes by the instance id.
    FailingInstance = devices[c.refused];
    {
      ImportHook hook("setupapi.dll", "SetupDiCallClassInstaller", reinterpret_cast<void*>(&RefusingClassInstaller));
      ASSERT_TRUE(hook.installed());
      RealCallClassInstaller = hook.original();
      EXPECT_EQ(RemoveDevicesById("GPXLINKPE20"), c.result);
    }
    for (size_t index = 0; index < devices.size(); ++index) {
      EXPECT_EQ(DeviceExists(devices[index]), !c.gone[index]) << devices[index];
      if (DeviceExists(devices[index])) RemoveTestDevice(devices[index]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole passes over the package's ids: an id without a device list counts as nothing removed,
// so the first pass is the last and the program reports that nothing was found.
TEST_F(DeviceRemovalFailures, WithoutDeviceListsOnePassRemovesNothing) {
  const std::string device = Make("QXTM", MultiSz({"OEMPORTPE24"}));
  ASSERT_FALSE(HasFailure());
  DeviceListsAskedFor = 0;
  {
    ImportHook hook("setupapi.dll", "SetupDiGetClassDevsA", reinterpret_cast<void*>(&NoDeviceList));
    ASSERT_TRUE(hook.installed());
    // The outcome is false because no id led to a removal, and that also has to end the passes.
    EXPECT_FALSE(RemoveDevicesInPasses(HardwareIdTable));
  }
  // The table has 14 ids, so one pass asks for 14 lists; a second pass would bring the count to
  // 28.
  EXPECT_EQ(DeviceListsAskedFor, HardwareIdTable.count) << "one pass, one list asked for per id";
  EXPECT_TRUE(DeviceExists(device));
}

// RemoveEnumKey


class EnumKeyRemoval : public ::testing::Test {
 protected:
  // Remembers whether the class key was there before the test, so that TearDown deletes it only if
  // the test brought it into being.
  void SetUp() override { classExisted_ = KeyExists(ClassPath); }
  void TearDown() override {
    // The keys made by the tests go first, and the shared class key only afterwards and only if it
    // was absent at the start. Without that condition the cleanup would delete the driver keys of
    // the machine's own devices.
    DeleteKeyTree(HKEY_LOCAL_MACHINE, "ENUM\\QXTEST");
    DeleteKeyTree(HKEY_LOCAL_MACHINE, (std::string(ClassPath) + "\\QxTestPorts").c_str());
    if (!classExisted_) DeleteKeyTree(HKEY_LOCAL_MACHINE, ClassPath);
  }
  // Ends with a backslash so that an instance number can be appended directly. A Driver value such
  // as QxTestPorts\0000 names the same key relative to ClassPath.
  const std::string classKey_ = std::string(ClassPath) + "\\QxTestPorts\\";
  bool classExisted_ = false;
};

// The name is given relative to ENUM. The parent key is checked as well, because opening a path
// with a creating call would leave it behind.
TEST_F(EnumKeyRemoval, MissingKeyGivesOneAndCreatesNothing) {
  EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalNotFound);
  EXPECT_FALSE(KeyExists("ENUM\\QXTEST"));
}

// No driver keys are made here: without instances there is nothing to look up, so their absence
// must not turn the result into a failure.
TEST_F(EnumKeyRemoval, KeyWithoutInstancesIsDeleted) {
  MakeKey("ENUM\\QXTEST\\EMPTY");
  MakeKey("ENUM\\QXTEST\\NEIGHBOUR");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(RemoveEnumKey("QXTEST\\EMPTY"), RemovalDone);
  EXPECT_FALSE(KeyExists("ENUM\\QXTEST\\EMPTY"));
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\NEIGHBOUR"));
}

TEST_F(EnumKeyRemoval, InstancesAndTheirDriverKeysGoWithAllSubkeys) {
  // Sibling instance names of equal length, each with a subtree of its own.
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000", "QxTestPorts\\0000");
  // The NT registry refuses to delete a key that still has subkeys, so this nested branch can only
  // go if the deletion works from the leaves upwards. Settings below the driver key 0000 demands
  // the same on the class side.
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000\\Device Parameters\\Extra");
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0001", "QxTestPorts\\0001");
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0001\\LogConf");
  MakeKey(classKey_ + "0000\\Settings");
  MakeKey(classKey_ + "0001");
  // No instance names this driver key, so it must survive; only keys reached through a Driver
  // value may be deleted.
  MakeKey(classKey_ + "0002");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalDone);

  EXPECT_FALSE(KeyExists("ENUM\\QXTEST\\*PNP0501"));
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST"));
  EXPECT_FALSE(KeyExists(classKey_ + "0000"));
  EXPECT_FALSE(KeyExists(classKey_ + "0001"));
  EXPECT_TRUE(KeyExists(classKey_ + "0002"));
}

// Instance 0000 is complete and its driver key goes; 0001 has no Driver value and stops the
// removal. Both instance keys are still there afterwards, since the ENUM key is deleted only once
// the walk has succeeded for all instances.
TEST_F(EnumKeyRemoval, InstanceWithoutDriverValueStopsWithTwo) {
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000", "QxTestPorts\\0000");
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0001");
  MakeKey(classKey_ + "0000");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalFailed);

  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0001"));
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0000"));
  EXPECT_FALSE(KeyExists(classKey_ + "0000")) << "a driver key already deleted stays deleted";
}

TEST_F(EnumKeyRemoval, MissingClassKeyStopsWithTwo) {
  // A fresh system without 9x driver keys has no such key; it is never deleted here.
  ASSERT_FALSE(classExisted_) << ClassPath << " exists";
  // The Driver value points to a key that is not made, below a class key that does not exist
  // either.
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000", "QxTestPorts\\0000");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalFailed);
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0000"));
}


// A key that cannot be opened or deleted, by the name the removal code passes.
std::string FailingKeyName;
// Like the SetupAPI originals above, these must be set from the hook before a call is forwarded.
void* RealRegOpenKeyExA = nullptr;
void* RealRegDeleteKeyA = nullptr;

// Registry functions hand back their error as the return value, so the last-error value is not
// set. The name is tested for null first, because comparing a std::string with a null pointer is
// undefined. The comparison is exact, including case, and covers only the name as passed, not the
// full path of the key.
LONG WINAPI FailingOpenKey(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY key) {
  if (name && FailingKeyName == name) return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegOpenKeyExA)>(RealRegOpenKeyExA)(parent, name, options, access, key);
}

LONG WINAPI FailingDeleteKey(HKEY parent, LPCSTR name) {
  if (name && FailingKeyName == name) return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegDeleteKeyA)>(RealRegDeleteKeyA)(parent, name);
}

// The instance walk fails at one index with an error other than the end of the list.
DWORD FailingIndex = 0;
void* RealRegEnumKeyExA = nullptr;

// The key is not looked at, so the chosen index fails in whatever list is being walked while the
// hook is in place, not only in the list of instances.
LONG WINAPI FailingEnumKey(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR className,
                           LPDWORD classLength, PFILETIME written) {
  if (index == FailingIndex) return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegEnumKeyExA)>(RealRegEnumKeyExA)(key, index, name, nameLength, reserved,
                                                                        className, classLength, written);
}

using EnumKeyFailures = EnumKeyRemoval;

// The entry of the failed call is handled with the name buffer as it was cleared: the empty name
// opens the device key itself, which has no Driver value, so the removal ends with 2 there.
TEST_F(EnumKeyFailures, AnEnumerationErrorEndsTheWalk) {
  for (const char* instance : {"0000", "0001"}) {
    MakeKey(std::string("ENUM\\QXTEST\\*PNP0501\\") + instance, ("QxTestPorts\\" + std::string(instance)).c_str());
    MakeKey(classKey_ + instance);
  }
  ASSERT_FALSE(HasFailure());
  // Index 0 still delivers 0000, whose driver key is deleted; the failure then falls on the place
  // of 0001.
  FailingIndex = 1;
  {
    ImportHook hook("advapi32.dll", "RegEnumKeyExA", reinterpret_cast<void*>(&FailingEnumKey));
    ASSERT_TRUE(hook.installed());
    RealRegEnumKeyExA = hook.original();
    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalFailed);
  }
  EXPECT_FALSE(KeyExists(classKey_ + "0000"));
  EXPECT_TRUE(KeyExists(classKey_ + "0001")) << "the walk ended at the failed index";
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0001"));
}

// Three instances show both sides of the stop: the driver key of 0000 is already gone, while those
// of 0001 and of 0002 behind it are untouched.
TEST_F(EnumKeyFailures, AnInstanceThatCannotBeOpenedStopsWithTwo) {
  for (const char* instance : {"0000", "0001", "0002"}) {
    MakeKey(std::string("ENUM\\QXTEST\\*PNP0501\\") + instance, ("QxTestPorts\\" + std::string(instance)).c_str());
    MakeKey(classKey_ + instance);
  }
  ASSERT_FALSE(HasFailure());
  // The bare instance name is enough, because the removal code opens an instance relative to its
  // open parent key.
  FailingKeyName = "0001";
  {
    ImportHook hook("advapi32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&FailingOpenKey));
    ASSERT_TRUE(hook.installed());
    RealRegOpenKeyExA = hook.original();
    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalFailed);
  }
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0000"));
  EXPECT_FALSE(KeyExists(classKey_ + "0000")) << "a driver key already deleted stays deleted";
  EXPECT_TRUE(KeyExists(classKey_ + "0001"));
  EXPECT_TRUE(KeyExists(classKey_ + "0002")) << "the walk ended at the instance that failed";
}

// A device key that is there but cannot be opened is treated as missing.
TEST_F(EnumKeyFailures, AnEnumKeyThatCannotBeOpenedGivesOneAndStays) {
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000", "QxTestPorts\\0000");
  MakeKey(classKey_ + "0000");
  ASSERT_FALSE(HasFailure());
  // The device key is opened by its path from HKEY_LOCAL_MACHINE, so here the whole path has to
  // match.
  FailingKeyName = "ENUM\\QXTEST\\*PNP0501";
  {
    ImportHook hook("advapi32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&FailingOpenKey));
    ASSERT_TRUE(hook.installed());
    RealRegOpenKeyExA = hook.original();
    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalNotFound);
  }
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501\\0000"));
  EXPECT_TRUE(KeyExists(classKey_ + "0000"));
}

// Opening and walking succeed, and only the deletion of the device key at the very end is refused.
// By then the driver key is gone, so RemovalFailed does not mean that nothing was changed.
TEST_F(EnumKeyFailures, AnEnumKeyThatCannotBeDeletedGivesTwo) {
  MakeKey("ENUM\\QXTEST\\*PNP0501\\0000", "QxTestPorts\\0000");
  MakeKey(classKey_ + "0000");
  ASSERT_FALSE(HasFailure());
  FailingKeyName = "ENUM\\QXTEST\\*PNP0501";
  {
    ImportHook hook("advapi32.dll", "RegDeleteKeyA", reinterpret_cast<void*>(&FailingDeleteKey));
    ASSERT_TRUE(hook.installed());
    RealRegDeleteKeyA = hook.original();
    EXPECT_EQ(RemoveEnumKey("QXTEST\\*PNP0501"), RemovalFailed);
  }
  EXPECT_TRUE(KeyExists("ENUM\\QXTEST\\*PNP0501"));
  EXPECT_FALSE(KeyExists(classKey_ + "0000")) << "the driver keys go before the ENUM key";
}

}  // namespace
