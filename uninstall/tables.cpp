// What the package installs and how its INF copies are recognised.
#include "removal.h"

namespace {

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

// Lines are read in pieces of at most 79 characters, so the 80-character row 10 can never match;
// it stays in the table as the INF files carry it.
const char* const InfLines[] = {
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
    "GPXLINKPCI20RD.DeviceDesc \t= \"QVX-PCI20RD Gpxlink\"",
};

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

const StringTable HardwareIdTable = {HardwareIds, sizeof HardwareIds / sizeof HardwareIds[0]};
const StringTable InfLineTable = {InfLines, sizeof InfLines / sizeof InfLines[0]};
const StringTable NtFileTable = {NtFiles, sizeof NtFiles / sizeof NtFiles[0]};
