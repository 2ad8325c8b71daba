// The bridge as qxsim runs it (`qxsim bridge`), with the choice of pace on the
// command line, for the benchmark:
//
//   qx_bridge_host [--fast] --dir DIR [scenario]
//
// It runs the same code as the qxsim subcommand (apps/qxsim/bridge_cmd.cpp)
// and ends on SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge_cmd.h"

int main(int argc, char** argv) {
  qxsim::BridgeOptions b;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--fast")) {
      b.fast = true;
    } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      b.dir = argv[++i];
    } else if (argv[i][0] != '-' && !b.scenario) {
      b.scenario = argv[i];
    } else {
      std::fprintf(stderr, "usage: qx_bridge_host [--fast] --dir DIR [scenario]\n");
      return 2;
    }
  }
  if (!b.dir) {
    std::fprintf(stderr, "qx_bridge_host: give --dir DIR\n");
    return 2;
  }
  qxsim::RunOptions o;
  o.infDir = QX_SOURCE_DIR "/inf";
  return qxsim::RunBridge(b, o);
}
