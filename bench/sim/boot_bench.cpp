// Host time from power-on to announced COM ports: a PC with COM1/COM2 on the
// mainboard and N four-port PCI boards (the 8-board machine has 32 ports on
// the boards), built and booted through the PnP boot from the INF files.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/machine/machine.h"

namespace {

using namespace qx::sim;

MachineDescription Boards(int n) {
  MachineDescription d;
  d.infDir = QX_INF_DIR;
  d.legacyPorts = {{"COM1", 0x3F8, 4}, {"COM2", 0x2F8, 3}};
  static const int irqs[] = {11, 10, 9, 5};
  for (int i = 0; i < n; ++i) {
    BoardSlot s;
    s.board = {BoardModel::XR17C154, 0x60027C3A, 1, irqs[i % 4], "pci" + std::to_string(i)};
    s.device = static_cast<std::uint8_t>(10 + i);
    s.base = 0xFEBFF000u - 0x1000u * static_cast<std::uint32_t>(i);
    d.boards.push_back(s);
  }
  return d;
}

int Announced(Machine& m) {
  int n = 0;
  for (const auto& p : m.ports(false)) n += p.announced && p.board != "mainboard";
  return n;
}

// Power-on to every board port announced by the port driver.
void BM_Boot(benchmark::State& state) {
  const int boards = static_cast<int>(state.range(0));
  int ports = 0;
  for (auto _ : state) {
    Machine m(Boards(boards));
    m.boot();
    state.PauseTiming();
    ports = Announced(m);
    state.ResumeTiming();
  }
  state.counters["ports"] = ports;
  if (ports != 4 * boards) state.SkipWithError("not every board port was announced");
}
BENCHMARK(BM_Boot)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, then each port opened and closed once through VCOMM, as qxsim's
// port list does.
void BM_BootAndProbe(benchmark::State& state) {
  const int boards = static_cast<int>(state.range(0));
  int openable = 0;
  for (auto _ : state) {
    Machine m(Boards(boards));
    m.boot();
    openable = 0;
    for (const auto& p : m.ports(true)) openable += p.openable;
  }
  state.counters["openable"] = openable;
}
BENCHMARK(BM_BootAndProbe)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
