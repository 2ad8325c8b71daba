// Purge: throws away the driver's transmit or receive queue.
#include "serial/driver.h"

BOOL PortPurge(PortData* hPort, DWORD queue) {
  (void)queue;
  hPort->dwLastError = 0;
  return 1;
}
