// Console helper for the end-to-end tests: registers, lists and removes devices.
//   devtool add <name> [hardware id ...]   prints the new instance id
//   devtool list                           one line per device: instance id, then its ids, tab separated
//   devtool remove <instance id>
#include <stdio.h>
#include <string.h>

#include "test_devices.h"

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "add") == 0) {
    std::vector<std::string> ids(argv + 3, argv + argc);
    std::string error;
    const std::string instance = CreateTestDevice(argv[2], MultiSz(ids), !ids.empty(), &error);
    if (instance.empty()) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    printf("%s\n", instance.c_str());
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "list") == 0) {
    for (const DeviceEntry& entry : ListDevices()) {
      printf("%s", entry.instanceId.c_str());
      for (size_t at = 0; at < entry.rawIds.size() && entry.rawIds[at] != '\0';) {
        const size_t end = entry.rawIds.find('\0', at);
        const std::string id = entry.rawIds.substr(at, end == std::string::npos ? std::string::npos : end - at);
        printf("\t%s", id.c_str());
        if (end == std::string::npos) break;
        at = end + 1;
      }
      printf("\n");
    }
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "remove") == 0) return RemoveTestDevice(argv[2]) ? 0 : 1;
  fprintf(stderr, "usage: devtool add <name> [id ...] | list | remove <instance id>\n");
  return 2;
}
