// qxsim: the simulated PC that runs the driver package.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "sim/core/bus.h"
#include "sim/core/irq.h"
#include "sim/core/scheduler.h"

int main(int argc, char** argv) {
  CLI::App app{"qxsim - runs the serial driver package on a simulated PC"};
  CLI11_PARSE(app, argc, argv);

  // Power on an empty machine: no boards yet, so nothing to enumerate.
  qx::sim::Scheduler clock;
  qx::sim::InterruptLines lines;
  qx::sim::Bus bus;
  clock.advanceBy(qx::sim::kMilli);
  std::printf("qxsim: empty machine powered on at t=%llu ns; no boards installed\n",
              static_cast<unsigned long long>(clock.now()));
  return 0;
}
