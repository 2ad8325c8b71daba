// qxsim: runs the serial driver package on a simulated PC.
//
//   qxsim                      the built-in demo
//   qxsim run FILE.toml        a scenario: machine, cables, faults, traffic, checks
//   qxsim ports [--json]       boot the standard machine and list its COM ports
//   qxsim bridge [--dir DIR] [--rfc2217 BASEPORT] [--fast] [scenario]
//                              the COM ports as pseudo-terminals / RFC 2217 servers
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bridge_cmd.h"
#include "demo_scenario.h"
#include "runner.h"
#include "scenario.h"
#include "sim/machine/inf.h"
#include "sim/machine/machine.h"
#include "sim/machine/report.h"

namespace {

int RunAndReport(const qxsim::Scenario& s, qxsim::RunOptions o, bool json) {
  if (json) o.bootLog = false, o.progress = false;
  const auto report = qxsim::RunScenario(s, o);
  if (json)
    std::printf("%s\n", qxsim::ReportJson(report).c_str());
  else
    std::printf("%s", qxsim::FormatReport(report).c_str());
  return report.passed ? 0 : 1;
}

bool ParseWindow(const std::string& text, double& from, double& to) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  try {
    from = std::stod(text.substr(0, colon));
    to = std::stod(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return to > from && from >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qxsim - runs the XR17C15x serial driver package on a simulated PC"};
  std::string infDir = QX_SOURCE_DIR "/inf";
  app.add_option("--inf-dir", infDir, "folder with the package's INF files")->check(CLI::ExistingDirectory);
  std::string registry;
  app.add_option("--registry", registry, "registry file: loaded at power-on when present, saved at shutdown");

  auto* run = app.add_subcommand("run", "run a scenario file");
  std::string file, traceFile, window = "0:100";
  bool json = false;
  std::uint64_t seed = 0;
  run->add_option("file", file, "scenario (TOML)")->required()->check(CLI::ExistingFile);
  run->add_flag("--json", json, "print the report as JSON");
  run->add_option("--trace", traceFile, "write a VCD wire trace of every board");
  run->add_option("--trace-window", window, "trace window in milliseconds from the start of traffic, A:B");
  run->add_option("--seed", seed, "override the scenario's seed");

  auto* ports = app.add_subcommand("ports", "boot the standard machine and list its COM ports");
  bool portsJson = false;
  ports->add_flag("--json", portsJson, "print the list as JSON");

  auto* bridge = app.add_subcommand("bridge", "serve the COM ports to Linux programs until interrupted");
  qxsim::BridgeOptions bo;
  std::string bridgeDir, bridgeScenario;
  std::uint16_t rfcBase = 0;
  bridge->add_option("--dir", bridgeDir, "make DIR/COMn symlinks to pseudo-terminals");
  bridge->add_option("--rfc2217", rfcBase, "serve COMn as RFC 2217 on 127.0.0.1:BASEPORT+n-th")->check(CLI::Range(1, 65000));
  bridge->add_flag("--fast", bo.fast, "run the machine as fast as it can while data moves (real time while idle)");
  bridge->add_option("scenario", bridgeScenario, "scenario whose machine and cables to use")->check(CLI::ExistingFile);

  CLI11_PARSE(app, argc, argv);

  qxsim::RunOptions o;
  o.infDir = infDir;
  if (!registry.empty()) o.registryFile = registry;
  try {
    if (*ports) {
      auto d = qx::sim::MachineDescription::standard(infDir);
      if (!registry.empty()) d.registryFile = registry;
      qx::sim::Machine m(d);
      m.boot();
      const auto list = m.ports();
      std::printf("%s\n", (portsJson ? qx::sim::FormatPortsJson(list) : qx::sim::FormatPortsTable(list)).c_str());
      return 0;
    }
    if (*bridge) {
      if (bridgeDir.empty() && !rfcBase) {
        std::fprintf(stderr, "qxsim bridge: give --dir DIR, --rfc2217 BASEPORT or both\n");
        return 2;
      }
      if (!bridgeDir.empty()) bo.dir = bridgeDir;
      if (rfcBase) bo.rfc2217Base = rfcBase;
      if (!bridgeScenario.empty()) bo.scenario = bridgeScenario;
      return qxsim::RunBridge(bo, o);
    }
    if (*run) {
      auto s = qxsim::LoadScenario(file);
      if (seed) s.seed = seed;
      if (!traceFile.empty()) {
        if (!ParseWindow(window, o.traceFromMs, o.traceToMs)) {
          std::fprintf(stderr, "qxsim: --trace-window wants A:B in milliseconds with A < B, got '%s'\n", window.c_str());
          return 2;
        }
        o.traceFile = traceFile;
      }
      return RunAndReport(s, o, json);
    }
    return RunAndReport(qxsim::ParseScenario(kDemoScenario, "demo.toml"), o, false);
  } catch (const qxsim::ScenarioError& e) {
    std::fprintf(stderr, "qxsim: %s\n", e.what());
    return 2;
  } catch (const qx::sim::InfError& e) {
    std::fprintf(stderr, "qxsim: %s\n", e.what());
    return 2;
  }
}
