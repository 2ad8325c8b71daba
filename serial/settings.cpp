// Line settings (skeleton; the full algorithms follow).
#include "serial/driver.h"

BOOL PortSetCommState(PortData* hPort, _DCB* dcb, DWORD actionMask) {
  (void)dcb;
  (void)actionMask;
  hPort->dwLastError = 0;
  return 1;
}

BOOL PortGetCommState(PortData* hPort, _DCB* dcb) {
  (void)dcb;
  hPort->dwLastError = 0;
  return 1;
}
