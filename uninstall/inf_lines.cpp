// How the package's INF copies are recognised.
#include "inf_lines.h"

#include <limits.h>
#include <string.h>

namespace {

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

constexpr int LineBufferSize = 260;
constexpr int LineReadLimit = 80;  // fgets keeps at most 79 characters per read

}  // namespace

const StringTable InfLineTable = {InfLines, sizeof InfLines / sizeof InfLines[0]};

int InfLineRow(const char* text) {
  for (int row = 0; row < InfLineTable.count; ++row) {
    const char* line = InfLineTable.entries[row];
    if (strncmp(text, line, strlen(line)) == 0) return row + 1;
  }
  return 0;
}

bool StartsWithInfLine(const char* text) { return InfLineRow(text) != 0; }

int PackageLineRowWithin(FILE* file, unsigned long long reads) {
  char text[LineBufferSize];
  for (; reads > 0; --reads) {
    memset(text, 0, sizeof text);
    if (!fgets(text, LineReadLimit, file)) return 0;
    const int row = InfLineRow(text);
    if (row != 0) return row;
  }
  return 0;
}

int PackageLineRow(FILE* file) { return PackageLineRowWithin(file, ULLONG_MAX); }
