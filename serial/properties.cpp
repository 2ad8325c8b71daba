// Properties and configuration (skeleton; the full algorithms follow).
#include "serial/driver.h"

BOOL PortGetProperties(PortData* hPort, COMMPROP* prop) {
  (void)prop;
  hPort->dwLastError = 0;
  return 1;
}

BOOL PortGetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD* size) {
  (void)hPort;
  (void)config;
  if (size) *size = sizeof(COMMCONFIG);
  return 1;
}

BOOL PortSetCommConfig(PortData* hPort, COMMCONFIG* config, DWORD size) {
  (void)config;
  (void)size;
  hPort->dwLastError = 0;
  return 1;
}

BOOL PortSetModemStatusShadow(PortData* hPort, BYTE* shadow) {
  RecordOf(hPort)->MSRShadowPtr = shadow;
  hPort->dwLastError = 0;
  return 1;
}
