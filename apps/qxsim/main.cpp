// qxsim: runs the serial driver package on a simulated PC.
//
//   qxsim                      the built-in demo
//   qxsim run FILE.toml        a scenario: machine, cables, faults, traffic, checks
//   qxsim ports [--json]       boot the standard machine and list its COM ports
//   qxsim bridge [--dir DIR] [--rfc2217 BASEPORT] [--fast] [scenario]
//                              the COM ports as pseudo-terminals / RFC 2217 servers
#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "bridge_cmd.h"
#include "demo_scenario.h"
#include "runner.h"
#include "scenario.h"
#include "sim/machine/inf.h"
#include "sim/machine/machine.h"
#include "sim/machine/report.h"
#include "sim/win9x/registry.h"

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

// The whole of `text` as a number; nothing before or after it.
template <class T>
bool ParseWhole(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool ParseWindow(const std::string& text, double& from, double& to) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view all(text);
  // A window beyond any run (a year of virtual time) would overflow the clock's nanoseconds.
  constexpr double kLongest = 365.0 * 24 * 3600 * 1000;
  return ParseWhole(all.substr(0, colon), from) && ParseWhole(all.substr(colon + 1), to) && to > from && from >= 0 &&
         to <= kLongest;
}

// The registry file is read at power-on and written at shutdown; the platform
// stops the process on a file it cannot use, so its faults are found first.
bool RegistryUsable(const std::string& named, std::string& why) {
  namespace fs = std::filesystem;
  // Saved where its links lead, so that is where to look.
  const std::string path = qx::sim::win9x::Registry::followLinks(named);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (fs::is_directory(path, ec)) return why = "it is a folder", false;
    // A FIFO or a device would block the read or never hold what is saved.
    if (!fs::is_regular_file(path, ec)) return why = "it is not a regular file", false;
    // A machine's registry is a few KiB; reading a huge file whole could
    // exhaust the memory.
    if (fs::file_size(path, ec) > (std::uintmax_t{64} << 20)) return why = "it is larger than 64 MiB", false;
    std::ifstream in(path);
    if (!in) return why = "cannot read it", false;
    std::stringstream text;
    text << in.rdbuf();
    if (qx::sim::win9x::Registry scratch; !scratch.tryFromJson(text.str(), why)) return false;
    if (::access(path.c_str(), W_OK) != 0) return why = "cannot write it", false;
    // The save writes beside the file and renames it into place.
    const fs::path folder = fs::absolute(path, ec).parent_path();
    if (::access(folder.c_str(), W_OK) != 0) return why = "cannot write beside it in " + folder.string(), false;
    return true;
  }
  const fs::path parent = fs::absolute(path, ec).parent_path();
  if (!fs::is_directory(parent, ec) || ::access(parent.c_str(), W_OK) != 0)
    return why = "cannot create it in " + parent.string(), false;
  return true;
}

}  // namespace

static int Run(int argc, char** argv) {
  CLI::App app{"qxsim - runs the XR17C15x serial driver package on a simulated PC"};
  std::string infDir = QX_SOURCE_DIR "/inf";
  app.add_option("--inf-dir", infDir, "folder with the package's INF files")->check(CLI::ExistingDirectory);
  std::string registry;
  app.add_option("--registry", registry, "registry file: loaded at power-on when present, saved at shutdown");

  auto* run = app.add_subcommand("run", "run a scenario file");
  std::string file, traceFile, window = "0:100", seedText;
  bool json = false;
  run->add_option("file", file, "scenario (TOML)")->required()->check(CLI::ExistingFile);
  run->add_flag("--json", json, "print the report as JSON");
  auto* trace = run->add_option("--trace", traceFile, "write a VCD wire trace of every board");
  run->add_option("--trace-window", window, "trace window in milliseconds from the start of traffic, A:B")->needs(trace);
  auto* seedOption = run->add_option("--seed", seedText, "override the scenario's seed (0 to 2^63-1)");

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
  if (std::string why; *app.get_option("--registry") && !RegistryUsable(registry, why)) {
    std::fprintf(stderr, "qxsim: --registry '%s': %s\n", registry.c_str(), why.c_str());
    return 2;
  }
  if (!registry.empty()) o.registryFile = registry;
  try {
    if (*ports) {
      auto d = qx::sim::MachineDescription::standard(infDir);
      if (!registry.empty()) d.registryFile = registry;
      qx::sim::Machine m(d);
      m.boot();
      const auto list = m.ports();
      std::printf("%s\n", (portsJson ? qx::sim::FormatPortsJson(list) : qx::sim::FormatPortsTable(list)).c_str());
      if (std::string why; !m.shutdown(&why)) {
        std::fprintf(stderr, "qxsim: the registry could not be saved: %s\n", why.c_str());
        return 2;
      }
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
      // The options first, so that a long run does not end in a usage error.
      std::uint64_t seed = 0;
      if (*seedOption && (!ParseWhole(seedText, seed) || seed > std::numeric_limits<std::int64_t>::max())) {
        std::fprintf(stderr, "qxsim: --seed wants a whole number from 0 to 9223372036854775807, got '%s'\n",
                     seedText.c_str());
        return 2;
      }
      if (*trace && !ParseWindow(window, o.traceFromMs, o.traceToMs)) {
        std::fprintf(stderr, "qxsim: --trace-window wants A:B in milliseconds with 0 <= A < B <= a year, got '%s'\n",
                     window.c_str());
        return 2;
      }
      auto s = qxsim::LoadScenario(file);
      if (*seedOption) s.seed = seed;
      if (*trace) {
        // The trace is written at the end; whether it can be is known now. The
        // check leaves a trace already there as it is, for a run that fails
        // before it writes a new one.
        namespace fs = std::filesystem;
        std::error_code ec;
        // A link counts as there even when what it names is not: the probe
        // must not take the link away.
        const bool existed = fs::exists(fs::symlink_status(traceFile, ec));
        if (existed && fs::exists(traceFile, ec) && !fs::is_regular_file(traceFile, ec)) {
          // A folder cannot take it, and opening a FIFO to probe it would block.
          std::fprintf(stderr, "qxsim: --trace: cannot write '%s': it is not a regular file\n", traceFile.c_str());
          return 2;
        }
        if (fs::equivalent(traceFile, file, ec)) {
          std::fprintf(stderr, "qxsim: --trace: cannot write '%s': it is the scenario itself\n", traceFile.c_str());
          return 2;
        }
        const bool writable = !traceFile.empty() && std::ofstream(traceFile, std::ios::app).good();
        if (!existed) fs::remove(traceFile, ec);
        if (!writable) {
          std::fprintf(stderr, "qxsim: --trace: cannot write '%s'\n", traceFile.c_str());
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
  } catch (const std::exception& e) {
    // What the host refused: a TCP port in use, a folder that cannot be written.
    std::fprintf(stderr, "qxsim: %s\n", e.what());
    return 2;
  }
}

// A report that could not be written (a full disk, a closed pipe) is no
// report: the run must not look as if it passed.
int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qxsim: cannot write the output: %s\n", std::strerror(errno));
    return 2;
  }
  return status;
}
