// What the oemN.inf scans are fed: a copy's content and whether the uninstaller must
// remove it (with its .pnf).
#pragma once

#include <string>

struct OemInfCase {
  int number;           // the N of oemN.inf
  std::string content;
  bool removed;
  const char* what;     // printed when the outcome is wrong
};

// Row 1 of the package's line table, as it stands in the package's INF.
inline const std::string Row1 = "OEMPNP0501.DeviceDesc \t= \"QVX-PCI20 Communications Port\"";
