// What the package installs.
#include "removal.h"

namespace {

// Ids are compared whole and case-sensitively, so OEMPORT does not cover OEMPORT24 and each
// variant needs its own row.
const char* const HardwareIds[] = {
    "GPXLINK24",
    "GPXLINKPE20",
    "GPXLINKPE24",
    "GPXLINKPCI20RD",
    "OEMPORT",
    "OEMPORT24",
    "OEMPORTPE20",
    "OEMPORTPE24",
    "OEMPORTPCI20RD",
    "PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A",
    "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A",
    "PCI\\VEN_13A8&DEV_0152&SUBSYS_60027C3A",
    "PCI\\VEN_13A8&DEV_0154&SUBSYS_60037C3A",
    "PCI\\VEN_13A8&DEV_0152&SUBSYS_60037C3A",
};

// Paths carry no leading backslash, and an INF's .pnf needs its own row.
const char* const NtFiles[] = {
    "inf\\Qxpci.inf",
    "inf\\Qxpci.pnf",
    "inf\\Qxser.inf",
    "inf\\Qxser.pnf",
    "inf\\QxGpx.inf",
    "inf\\QxGpx.pnf",
    "syswow64\\qxui.dll",
    "syswow64\\drivers\\mpcom64.sys",
    "syswow64\\drivers\\Gpxlink64.sys",
};

}  // namespace

// The count follows the array, 14 rows here; the extern declaration in removal.h gives this const
// external linkage.
const StringTable HardwareIdTable = {HardwareIds, sizeof HardwareIds / sizeof HardwareIds[0]};
// Nine rows, counted the same way.
const StringTable NtFileTable = {NtFiles, sizeof NtFiles / sizeof NtFiles[0]};
