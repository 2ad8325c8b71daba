// Escape functions: modem lines, break, simulated XON/XOFF and per-open switches.
#include "serial/driver.h"

BOOL PortEscapeFunction(PortData* hPort, DWORD function, DWORD inData, DWORD* outData) {
  (void)function;
  (void)inData;
  (void)outData;
  hPort->dwLastError = (DWORD)-20;
  return 0;
}
