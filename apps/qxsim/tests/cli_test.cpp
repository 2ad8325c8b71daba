// The qxsim program as a user meets it: what it cannot do is refused with one
// message on stderr that names the file and line or the option, and a non-zero
// exit (2 for qxsim's own refusals; the option parser has its own codes), and
// nothing is left half done. The bridge ends on SIGINT and SIGTERM with exit 0
// and its links gone, and a second bridge on its folder or TCP ports is
// refused without disturbing the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/bridge/tests/free_ports.h"

namespace {

namespace fs = std::filesystem;

const std::string kTrace = QX_SOURCE_DIR "/scenarios/trace.toml";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts qxsim with `args` in `dir`, stdout and stderr to files there; with
// `fileLimit`, no file it writes grows beyond that many bytes (as on a full disk).
pid_t Spawn(const fs::path& dir, const std::vector<std::string>& args, const std::string& tag,
            rlim_t fileLimit = RLIM_INFINITY) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (!::freopen((tag + ".out").c_str(), "w", stdout) || !::freopen((tag + ".err").c_str(), "w", stderr)) ::_exit(127);
    if (fileLimit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
      const rlimit limit{fileLimit, fileLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    std::vector<char*> argv{const_cast<char*>(QXSIM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QXSIM, argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when the process did not exit by itself (a crash).
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QxsimCli : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxsim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  struct Result {
    int status;
    std::string out, err;
  };
  Result Run(const std::vector<std::string>& args, const std::string& tag = "run", rlim_t fileLimit = RLIM_INFINITY) {
    const int status = Wait(Spawn(dir, args, tag, fileLimit));
    return {status, Slurp(dir / (tag + ".out")), Slurp(dir / (tag + ".err"))};
  }

  fs::path dir;
};

struct BadInput {
  const char* name;
  std::map<std::string, std::string> files;  // written into the test's folder first
  std::vector<std::string> args;
  int status;            // -1: any non-zero status of the option parser
  const char* expected;  // part of stderr
};

// A registry file with one value V of key K, whose type and data are `fields`.
std::string RegistryWith(const std::string& fields) {
  return R"({"keys": [{"name": "K", "values": [{"name": "V", )" + fields + "}]}]}";
}

const std::string kStream = "[[machine.board]]\nirq = 11\n[[cable]]\nends = [\"COM3\", \"COM4\"]\n";

const BadInput kBadInputs[] = {
    {"missing scenario", {}, {"run", "nosuch.toml"}, -1, "nosuch.toml"},
    {"scenario that is a folder", {}, {"run", "."}, -1, "directory"},
    {"invalid TOML", {{"s.toml", "name = \"x\"\nseed = \n"}}, {"run", "s.toml"}, 2, "s.toml:2:"},
    {"unknown key", {{"s.toml", "name = \"x\"\n\ncolour = 3\n"}}, {"run", "s.toml"}, 2, "s.toml:3: unknown key 'colour'"},
    {"wrong type", {{"s.toml", "[ports.COM3]\nbaud = \"fast\"\n"}}, {"run", "s.toml"}, 2, "s.toml:2: 'ports.COM3.baud' must be an integer"},
    {"baud 0", {{"s.toml", "[ports.COM3]\nbaud = 0\n"}}, {"run", "s.toml"}, 2, "s.toml:2: 'ports.COM3.baud' = 0 is outside"},
    {"format 9Q1", {{"s.toml", "[ports.COM3]\nformat = \"9Q1\"\n"}}, {"run", "s.toml"}, 2, "s.toml:2: 'format' = \"9Q1\""},
    {"port no board has", {{"s.toml", kStream + "[ports.COM9]\n"}}, {"run", "s.toml"}, 2,
     "s.toml:5: COM9 is not a port of a board in this machine"},
    {"cable end used twice", {{"s.toml", kStream + "[[cable]]\nkind = \"loopback\"\nends = [\"COM4\"]\n"}}, {"run", "s.toml"},
     2, "s.toml:7: COM4 is already in the cable of line 3"},
    {"stream to a port without a cable", {{"s.toml", kStream + "[[stream]]\nfrom = \"COM3\"\nto = \"COM5\"\n"}},
     {"run", "s.toml"}, 2, "s.toml:5: no cable carries the stream COM3 -> COM5"},
    {"seed that is no number", {}, {"run", kTrace, "--seed", "abc"}, 2, "--seed wants a whole number"},
    {"negative seed", {}, {"run", kTrace, "--seed", "-1"}, 2, "--seed wants a whole number"},
    {"seed beyond 63 bits", {}, {"run", kTrace, "--seed", "9223372036854775808"}, 2, "--seed wants a whole number"},
    {"window without a colon", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "5"}, 2, "--trace-window wants A:B"},
    {"window backwards", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "5:3"}, 2, "--trace-window wants A:B"},
    {"window with a third part", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "1:2:3"}, 2, "--trace-window wants A:B"},
    {"window with a unit", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "1ms:5"}, 2, "--trace-window wants A:B"},
    {"window to infinity", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "0:inf"}, 2, "--trace-window wants A:B"},
    {"window past a year", {}, {"run", kTrace, "--trace", "t.vcd", "--trace-window", "0:1e300"}, 2, "--trace-window wants A:B"},
    {"window without a trace", {}, {"run", kTrace, "--trace-window", "1:5"}, -1, "--trace-window requires --trace"},
    {"trace in a missing folder", {}, {"run", kTrace, "--trace", "no/such/t.vcd"}, 2, "--trace: cannot write 'no/such/t.vcd'"},
    {"trace onto a folder", {}, {"run", kTrace, "--trace", "."}, 2, "--trace: cannot write '.'"},
    {"registry that is not JSON", {{"r.json", "{not json"}}, {"--registry", "r.json", "ports"}, 2,
     "--registry 'r.json': it is not JSON"},
    {"registry that is JSON of another shape", {{"r.json", "{\"keys\": 5}"}}, {"--registry", "r.json", "ports"}, 2,
     "--registry 'r.json': it has no \"keys\" list"},
    {"registry that is a list", {{"r.json", "[]"}}, {"--registry", "r.json", "ports"}, 2,
     "--registry 'r.json': it has no \"keys\" list"},
    {"registry key without a name", {{"r.json", "{\"keys\": [{\"values\": []}]}"}}, {"--registry", "r.json", "ports"}, 2,
     "--registry 'r.json': it is not a registry"},
    {"registry value with bad hex", {{"r.json", "{\"keys\": [{\"name\": \"K\", \"values\": [{\"name\": \"V\", \"type\": 3, \"hex\": \"0G\"}]}]}"}},
     {"--registry", "r.json", "ports"}, 2, "value 'V' of key 'K': \"hex\" is not pairs of hexadecimal digits"},
    {"registry type beyond 32 bits", {{"r.json", RegistryWith(R"("type": 4294967297, "hex": "00")")}},
     {"--registry", "r.json", "ports"}, 2, "value 'V' of key 'K': \"type\" must be a whole number from 0 to 4294967295"},
    {"registry dword below zero", {{"r.json", RegistryWith(R"("type": 4, "dword": -1)")}},
     {"--registry", "r.json", "ports"}, 2, "value 'V' of key 'K': \"dword\" must be a whole number from 0 to 4294967295"},
    {"registry dword with a fraction", {{"r.json", RegistryWith(R"("type": 4, "dword": 2.9)")}},
     {"--registry", "r.json", "ports"}, 2, "value 'V' of key 'K': \"dword\" must be a whole number"},
    {"registry dword that is true", {{"r.json", RegistryWith(R"("type": 4, "dword": true)")}},
     {"--registry", "r.json", "ports"}, 2, "value 'V' of key 'K': \"dword\" must be a whole number"},
    {"registry in a missing folder", {}, {"--registry", "no/such/r.json", "ports"}, 2, "--registry 'no/such/r.json': cannot create it"},
    {"bridge with nothing to serve", {}, {"bridge"}, 2, "give --dir DIR, --rfc2217 BASEPORT or both"},
    {"bridge on a port no board has", {{"s.toml", kStream + "[ports.COM9]\nbaud = 57600\n"}},
     {"bridge", "--dir", "links", "s.toml"}, 2, "s.toml:5: COM9 is not a port of a board in this machine"},
    {"bridge with an acknowledge protocol", {{"s.toml", kStream + "[ports.COM4]\nflow = \"etx-ack\"\n"}},
     {"bridge", "--dir", "links", "s.toml"}, 2, "s.toml:5: the bridge cannot start COM4 with etx-ack"},
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class QxsimBadInput : public QxsimCli, public testing::WithParamInterface<BadInput> {};

TEST_P(QxsimBadInput, IsRefusedWithOneMessageAndAFailingStatus) {
  const BadInput& c = GetParam();
  for (const auto& [name, text] : c.files) std::ofstream(dir / name) << text;
  const Result r = Run(c.args);
  if (c.status >= 0)
    EXPECT_EQ(r.status, c.status) << r.err;
  else
    EXPECT_GT(r.status, 0) << r.err;  // exited, and not with 0
  EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  // Nothing ran: no report, no trace.
  EXPECT_EQ(r.out.find("Scenario"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "t.vcd"));
  EXPECT_FALSE(fs::exists(dir / "links" / "COM3"));
}

INSTANTIATE_TEST_SUITE_P(Cli, QxsimBadInput, testing::ValuesIn(kBadInputs), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// A registry save that fails (here a file-size limit, as a full disk) fails
// the command and leaves the earlier file whole, with nothing beside it.
TEST_F(QxsimCli, ARegistryThatCannotBeSavedFailsAndKeepsTheEarlierFile) {
  ASSERT_EQ(Run({"--registry", "r.json", "ports"}, "first").status, 0);
  const std::string earlier = Slurp(dir / "r.json");
  ASSERT_GT(earlier.size(), 8192u) << "the limit below must cut the save";
  fs::create_symlink("r.json", dir / "link.json");
  for (const char* name : {"r.json", "link.json"}) {
    SCOPED_TRACE(name);
    const Result r = Run({"--registry", name, "ports"}, "again", 8192);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("qxsim: the registry could not be saved"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("COM3"), std::string::npos) << "the list was printed first";
    EXPECT_EQ(Slurp(dir / "r.json"), earlier);
    EXPECT_FALSE(fs::exists(dir / "r.json.saving"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  }
}

// A registry link is followed to where the save would write: a link into a
// missing folder is refused at the start, not after the run.
TEST_F(QxsimCli, ARegistryLinkIntoAMissingFolderIsRefusedAtTheStart) {
  fs::create_symlink("no/such/r.json", dir / "r.json");
  const Result r = Run({"--registry", "r.json", "ports"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--registry 'r.json': cannot create it in"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("COM3"), std::string::npos) << "nothing ran";
}

// A FIFO named as a file qxsim reads or writes would block it for ever.
TEST_F(QxsimCli, AFifoInPlaceOfAFileIsRefused) {
  struct FifoCase {
    std::vector<std::string> args;
    const char* expected;
  };
  const FifoCase cases[] = {
      {{"--registry", "f", "ports"}, "--registry 'f': it is not a regular file"},
      {{"run", "f"}, "f: it is not a regular file"},
      {{"run", kTrace, "--trace", "f"}, "--trace: cannot write 'f': it is not a regular file"},
  };
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  for (const FifoCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

// A trace path that names the scenario would overwrite it with the trace.
TEST_F(QxsimCli, ATraceOntoTheScenarioIsRefused) {
  std::ofstream(dir / "s.toml") << Slurp(kTrace);
  const Result r = Run({"run", "s.toml", "--trace", "./s.toml"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("it is the scenario itself"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir / "s.toml"), Slurp(kTrace));
}

// A trace path that is a link to a file not yet there keeps the link: the
// trace is written where it points.
TEST_F(QxsimCli, ATraceThroughALinkKeepsTheLink) {
  fs::create_symlink("target.vcd", dir / "t.vcd");
  const Result r = Run({"run", kTrace, "--trace", "t.vcd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "t.vcd"));
  EXPECT_NE(Slurp(dir / "target.vcd").find("$enddefinitions"), std::string::npos);
}

// What could not be written fully is no result: a trace or a report cut short
// by a full disk fails the run instead of passing it.
TEST_F(QxsimCli, OutputCutShortFailsTheRun) {
  const Result traced = Run({"run", kTrace, "--trace", "t.vcd"}, "traced", 4096);
  EXPECT_EQ(traced.status, 1) << traced.err;
  EXPECT_NE(traced.out.find("cannot write trace t.vcd: the file is incomplete"), std::string::npos) << traced.out;
  const Result reported = Run({"run", kTrace, "--json"}, "reported", 256);
  EXPECT_EQ(reported.status, 2) << reported.err;
  EXPECT_NE(reported.err.find("qxsim: cannot write the output"), std::string::npos) << reported.err;
}

// A run refused after the options were checked leaves an earlier trace as it was.
TEST_F(QxsimCli, ARefusedRunKeepsAnEarlierTrace) {
  std::ofstream(dir / "keep.vcd") << "an earlier trace\n";
  std::ofstream(dir / "s.toml") << kStream + "[ports.COM9]\n";
  const Result r = Run({"run", "s.toml", "--trace", "keep.vcd"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("COM9 is not a port of a board"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir / "keep.vcd"), "an earlier trace\n");
}

// Runs whose scenario is valid but whose traffic cannot all be carried: each
// ends (a time limit cuts what is still queued, however slow the line) and says
// why it failed; a reader slower than the stall detector's patience passes.
struct RunCase {
  const char* name;
  std::string scenario;
  int status;
  const char* expected;  // part of stdout
};

const std::string kBoard = "[[machine.board]]\n[[cable]]\nends = [\"COM3\", \"COM4\"]\n";
const std::string kStream3to4 = "[[stream]]\nfrom = \"COM3\"\nto = \"COM4\"\n";

const RunCase kRunCases[] = {
    {"a rate the driver refuses, as an event",
     kBoard + kStream3to4 + "bytes = 1000\n[[event]]\nat_ms = 1\nport = \"COM3\"\naction = \"baud\"\nvalue = 1\n", 1,
     "COM3: the driver refused the rate 1 at 1 ms (error -12)"},
    {"a reader slower than two seconds",
     "time_limit_s = 100\n" + kBoard + kStream3to4 + "bytes = 1000\nreader_interval_ms = 5000\nreader_chunk = 500\n", 0,
     "PASS: every byte verified"},
    {"a stream of 2^63 - 1 bytes cut by the time limit",
     "time_limit_s = 0.2\n" + kBoard + kStream3to4 + "bytes = 9223372036854775807\n", 1, "not every stream completed"},
    {"a 50 baud line cut by the time limit with its queue full",
     "time_limit_s = 1\n" + kBoard + "[ports.COM3]\nbaud = 50\ntx_queue = 16384\n[ports.COM4]\nbaud = 50\n" + kStream3to4 +
         "bytes = 1048576\nwrite_chunk = 1048576\n",
     1, "not every stream completed"},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class QxsimRunEnd : public QxsimCli, public testing::WithParamInterface<RunCase> {};

TEST_P(QxsimRunEnd, EndsAndSaysWhy) {
  std::ofstream(dir / "s.toml") << GetParam().scenario;
  const Result r = Run({"run", "s.toml"});
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_NE(r.out.find(GetParam().expected), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, QxsimRunEnd, testing::ValuesIn(kRunCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// The option values that are fine still run: seed 0 is a seed like any other.
TEST_F(QxsimCli, SeedZeroAndAWindowInFractionsRun) {
  const Result r = Run({"run", kTrace, "--json", "--seed", "0", "--trace", "t.vcd", "--trace-window", "0.5:60"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"passed\": true"), std::string::npos) << r.out;
  EXPECT_GT(fs::file_size(dir / "t.vcd"), 0u);
}

// A TCP base port unlikely to be taken, from the process id.
// The first of the bridge's six RFC 2217 ports, free when first asked (a range
// apart from the bridge's own tests).
std::uint16_t BasePort() {
  static const std::uint16_t base = qx::test::FreeTcpPortBase(26000, 32000, 6);
  return base;
}

class QxsimBridge : public QxsimCli {
 protected:
  // Starts a bridge and waits until it serves (its last link is there and it
  // says so); false when it ended first.
  bool Start(pid_t& pid, const fs::path& links, std::uint16_t base, const std::string& tag) {
    pid = Spawn(dir, {"bridge", "--dir", links.string(), "--rfc2217", std::to_string(base)}, tag);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Slurp(dir / (tag + ".out")).find("Ctrl-C ends it") != std::string::npos) return true;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static std::map<std::string, std::string> Entries(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec))
      out[e.path().filename().string()] = e.is_symlink() ? fs::read_symlink(e.path()).string() : "(file)";
    return out;
  }
};

// Ctrl-C, kill, and the terminal going away.
TEST_F(QxsimBridge, SigintSigtermAndSighupEndItWithStatus0AndTakeTheLinks) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const fs::path links = dir / ("links" + std::to_string(sig));
    pid_t pid = 0;
    ASSERT_TRUE(Start(pid, links, BasePort(), "bridge" + std::to_string(sig)))
        << Slurp(dir / ("bridge" + std::to_string(sig) + ".err"));
    EXPECT_TRUE(fs::is_symlink(links / "COM3"));
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_TRUE(Entries(links).empty()) << Entries(links).begin()->first;
    EXPECT_NE(Slurp(dir / ("bridge" + std::to_string(sig) + ".out")).find("stopped by signal " + std::to_string(sig)),
              std::string::npos);
  }
}

// A scenario gives the bridge its machine, its cables and where its ports start.
TEST_F(QxsimBridge, AScenariosPortSettingsAreWhereThePortsStart) {
  std::ofstream(dir / "s.toml") << "[[machine.board]]\nmodel = \"XR17C152\"\n[ports.COM4]\nbaud = 57600\nformat = \"7E2\"\n"
                                   "flow = \"rts-cts\"\n[[cable]]\nends = [\"COM3\", \"COM4\"]\n";
  const pid_t pid = Spawn(dir, {"bridge", "--dir", "links", "s.toml"}, "scenario");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Slurp(dir / "scenario.out").find("Ctrl-C ends it") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = Slurp(dir / "scenario.out");
  EXPECT_NE(log.find("COM3: links/COM3 -> /dev/pts/"), std::string::npos) << log;
  EXPECT_NE(log.find(", 9600 8N1 no flow control\n"), std::string::npos) << log;  // COM3, not in the scenario
  EXPECT_NE(log.find(", 57600 7E2 RTS/CTS\n"), std::string::npos) << log;         // COM4
  EXPECT_EQ(log.find("COM5"), std::string::npos) << log;                            // a two-port board
}

TEST_F(QxsimBridge, ASecondBridgeOnTheSameFolderOrTcpPortsIsRefused) {
  const fs::path links = dir / "links";
  pid_t first = 0;
  ASSERT_TRUE(Start(first, links, BasePort(), "first")) << Slurp(dir / "first.err");
  const auto served = Entries(links);
  EXPECT_EQ(served.size(), 7u);  // COM3..COM8 and the folder's lock

  const Result sameDir = Run({"bridge", "--dir", links.string()}, "same-dir");
  EXPECT_EQ(sameDir.status, 2);
  EXPECT_NE(sameDir.err.find(links.string() + " is served by another bridge (process " + std::to_string(first) + ")"),
            std::string::npos)
      << sameDir.err;

  const Result samePort = Run({"bridge", "--dir", (dir / "other").string(), "--rfc2217", std::to_string(BasePort())},
                              "same-port");
  EXPECT_EQ(samePort.status, 2);
  EXPECT_NE(samePort.err.find("127.0.0.1:" + std::to_string(BasePort()) + ": Address already in use"), std::string::npos)
      << samePort.err;
  EXPECT_TRUE(Entries(dir / "other").empty());  // what it had made is gone again

  // The first bridge kept its links to the same ptys and still serves.
  EXPECT_EQ(Entries(links), served);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_TRUE(Entries(links).empty());
}

}  // namespace
