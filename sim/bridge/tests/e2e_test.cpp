// Real Linux programs on the simulated PC's COM ports, through the bridge: the
// standard machine boots to COM3..COM8, cables are plugged, the bridge serves
// the ports in real time on its own thread, and the programs run as child
// processes, each bounded by timeout(1). Only loopback addresses are used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/board/cable.h"
#include "sim/bridge/bridge.h"
#include "sim/bridge/line_settings.h"
#include "sim/bridge/rfc2217.h"
#include "sim/bridge/tests/free_ports.h"
#include "sim/machine/machine.h"

// After the bridge's headers: <termios.h> defines ECHO, a telnet option there.
#include <sys/ioctl.h>
#include <termios.h>

namespace qx::sim::bridge {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; returns its exit status (-1 when it did not exit).
int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

bool have(const std::string& program) { return sh("command -v " + program + " >/dev/null 2>&1") == 0; }

// The first of the standard machine's six RFC 2217 ports, free when first asked.
std::uint16_t basePort() {
  static const std::uint16_t base = qx::test::FreeTcpPortBase(20000, 26000, 6);
  return base;
}

// A telnet client of the bridge's RFC 2217 server, speaking raw bytes.
class TelnetClient {
 public:
  // With receiveBuffer, the socket's receive buffer is that small: a client
  // that does not read is soon one the server cannot write to.
  explicit TelnetClient(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TelnetClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::vector<std::uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What the socket takes of `bytes` without waiting.
  std::size_t sendSome(const std::vector<std::uint8_t>& bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // What arrives within `ms` milliseconds of quiet.
  std::vector<std::uint8_t> drain(int ms) {
    std::vector<std::uint8_t> got;
    timeval tv{0, ms * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::vector<std::uint8_t> ComPortCommand(std::uint8_t cmd, std::vector<std::uint8_t> value) {
  using namespace telnet;
  std::vector<std::uint8_t> b{IAC, SB, COM_PORT_OPTION, cmd};
  for (const std::uint8_t v : value) b.push_back(v);
  b.push_back(IAC);
  b.push_back(SE);
  return b;
}

// What a telnet client received, taken apart: the data, and each
// COM-PORT-OPTION command of the server with how much data came before it.
struct Received {
  std::string data;
  struct Command {
    std::uint8_t cmd;
    std::uint8_t value;
    std::size_t after;  // data bytes before it
  };
  std::vector<Command> commands;
  std::vector<Command> all(std::uint8_t cmd) const {
    std::vector<Command> out;
    for (const auto& c : commands)
      if (c.cmd == cmd) out.push_back(c);
    return out;
  }
};
Received takeApart(const std::vector<std::uint8_t>& in) {
  using namespace telnet;
  Received r;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != IAC) {
      r.data += static_cast<char>(in[i]);
      continue;
    }
    if (i + 1 >= in.size()) break;
    const std::uint8_t what = in[i + 1];
    if (what == IAC) {
      r.data += static_cast<char>(IAC);
      ++i;
    } else if (what == SB) {
      std::vector<std::uint8_t> body;
      std::size_t j = i + 2;
      for (; j + 1 < in.size() && !(in[j] == IAC && in[j + 1] == SE); ++j) {
        body.push_back(in[j]);
        if (in[j] == IAC) ++j;  // a doubled IAC
      }
      if (body.size() >= 2 && body[0] == COM_PORT_OPTION)
        r.commands.push_back({body[1], body.size() > 2 ? body[2] : std::uint8_t{0}, r.data.size()});
      i = j + 1;
    } else {
      i += what >= WILL && what <= DONT ? 2 : 1;
    }
  }
  return r;
}

// What a tty gives within `ms` milliseconds, up to `want` bytes.
std::string readFor(int fd, std::size_t want, int ms) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool setSpeed(int fd, speed_t speed) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && ::cfsetspeed(&t, speed) == 0 && ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// CPU time this process has used.
std::chrono::microseconds ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

class BridgeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-bridge-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    machine.boot();
    for (const auto& p : machine.ports())
      for (std::size_t i = 0; i < machine.boardCount(); ++i)
        if (machine.board(i).name() == p.board && p.memLength >= 512)
          connectors[p.portName] = &machine.board(i).connector(static_cast<int>(p.memLength / 512 - 1));
  }
  void TearDown() override {
    stopBridge();
    bridge.reset();
    cables.clear();
    fs::remove_all(dir);
  }

  Connector& connector(const std::string& com) {
    auto it = connectors.find(com);
    if (it == connectors.end()) throw std::runtime_error(com + " is not a board port of this machine");
    return *it->second;
  }
  void nullModem(const std::string& a, const std::string& b) {
    cables.push_back(std::make_unique<NullModemCable>(machine.platform().scheduler(), connector(a), connector(b)));
  }
  void loopback(const std::string& a) {
    cables.push_back(std::make_unique<LoopbackPlug>(machine.platform().scheduler(), connector(a)));
  }

  // Every port starting at `baud` 8N1 with RTS/CTS both ways.
  static Options hardwareFlowAt(DWORD baud) {
    Options o;
    DCB d = defaultLineSettings();
    d.BaudRate = baud;
    setOutboundFlow(d, Flow::Hardware);
    setInboundFlow(d, Flow::Hardware);
    o.initialState = d;
    return o;
  }

  void makeBridge(std::vector<std::string> names, bool rfc2217, Options o = {}) {
    o.dir = dir;
    if (rfc2217) o.rfc2217BasePort = basePort();
    o.log = [this](const std::string& line) { log += line + "\n"; };
    bridge = std::make_unique<Bridge>(machine.platform(), std::move(names), o);
  }
  void startBridge() {
    stop = false;
    thread = std::thread([this] { bridge->run(stop); });
  }
  // After this the test thread may look at the machine again.
  void stopBridge() {
    if (!thread.joinable()) return;
    stop = true;
    thread.join();
  }
  // A telnet client of a port's RFC 2217 server (the first by default) that has agreed the COM port option.
  std::unique_ptr<TelnetClient> comPortClient(std::size_t index = 0, int receiveBuffer = 0) {
    auto client = std::make_unique<TelnetClient>(static_cast<std::uint16_t>(basePort() + index), receiveBuffer);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->send({telnet::IAC, telnet::WILL, telnet::COM_PORT_OPTION}));
    return client;
  }
  DCB state(const std::string& com) {
    win9x::CurrentPlatform use(machine.platform());
    DCB d{};
    EXPECT_TRUE(bridge->port(com).getCommState(d));
    return d;
  }

  Machine machine{MachineDescription::standard(QX_INF_DIR)};
  std::map<std::string, Connector*> connectors;
  std::vector<std::unique_ptr<Cable>> cables;
  std::unique_ptr<Bridge> bridge;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::string log;  // written by the bridge thread, read after it stopped
  fs::path dir;
};

// stty on the pty changes the simulated port's settings; every change is a new
// client, so each also shows that a client that left keeps the port usable.
// A base with a taken port is passed over, whichever of the two the process
// starts its search at.
TEST(FreeTcpPorts, ABaseWithATakenPortIsPassedOver) {
  constexpr std::uint16_t kFrom = 32000, kTo = 32020;
  for (const std::uint16_t taken : {std::uint16_t{32003}, std::uint16_t{32015}}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(taken);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << taken << " is in use already";
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_FALSE(qx::test::TcpPortFree(taken));
    const std::uint16_t other = taken < 32010 ? 32010 : 32000;
    EXPECT_EQ(qx::test::FreeTcpPortBase(kFrom, kTo, 6), other) << "port " << taken << " taken";
    ::close(fd);
  }
}

TEST_F(BridgeE2eTest, SttyChangesThePortsSettings) {
  makeBridge({"COM3"}, false);
  struct Case {
    const char* args;
    DWORD baud;
    BYTE stopBits;
    Flow out, in;
  };
  const Case cases[] = {
      {"57600", 57600, ONESTOPBIT, Flow::None, Flow::None},
      {"921600 crtscts", 921600, ONESTOPBIT, Flow::Hardware, Flow::Hardware},
      {"cstopb -crtscts ixon ixoff", 921600, TWOSTOPBITS, Flow::XonXoff, Flow::XonXoff},
      {"115200 -cstopb -ixon", 115200, ONESTOPBIT, Flow::None, Flow::XonXoff},
      {nullptr, 1200, ONESTOPBIT, Flow::None, Flow::None},   // a client that clears EXTPROC: still heard
      {"38400", 38400, ONESTOPBIT, Flow::None, Flow::None},  // ... and the next change too
  };
  // stty would check its own -extproc and find the bridge had set it again, so
  // that client is a few lines of Python that do not look back.
  const std::string clearsExtproc =
      "/usr/bin/python3 -c 'import sys, termios; f = open(sys.argv[1], \"rb+\", buffering=0); "
      "a = termios.tcgetattr(f); a[3] &= ~0o200000; a[0] &= ~termios.IXOFF; a[4] = a[5] = termios.B1200; "
      "termios.tcsetattr(f, termios.TCSANOW, a)' ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args : "clears EXTPROC");
    startBridge();
    const std::string path = (dir / "COM3").string();
    ASSERT_EQ(sh("timeout 10 " + (c.args ? "stty -F " + path + " " + c.args : clearsExtproc + path)), 0);
    stopBridge();
    const DCB d = state("COM3");
    EXPECT_EQ(d.BaudRate, c.baud);
    EXPECT_EQ(d.StopBits, c.stopBits);
    EXPECT_EQ(outboundFlow(d), c.out);
    EXPECT_EQ(inboundFlow(d), c.in);
    EXPECT_EQ(d.ByteSize, 8);  // untouched by the pty
  }
  EXPECT_NE(log.find("COM3: 38400 8N1 no flow control (from the pty)"), std::string::npos) << log;
  // stty reads back what the port runs with.
  startBridge();
  const std::string a = output("timeout 10 stty -F " + (dir / "COM3").string() + " -a");
  stopBridge();
  EXPECT_NE(a.find("speed 38400 baud"), std::string::npos) << a;
  EXPECT_NE(a.find(" extproc"), std::string::npos) << a;
}

// Ports start with the settings given, per port or for all, and the ptys show
// them to stty.
TEST_F(BridgeE2eTest, PortsStartWithTheGivenSettings) {
  Options o;
  DCB all = defaultLineSettings();
  all.BaudRate = 4800;
  o.initialState = all;
  DCB com3 = defaultLineSettings();
  com3.BaudRate = 230400;
  com3.StopBits = TWOSTOPBITS;
  com3.ByteSize = 7;
  com3.Parity = EVENPARITY;
  com3.Flags |= fParity;
  setOutboundFlow(com3, Flow::Hardware);
  setInboundFlow(com3, Flow::Hardware);
  o.portStates["COM3"] = com3;
  makeBridge({"COM3", "COM4"}, false, o);
  EXPECT_NE(log.find("COM3: " + (dir / "COM3").string() + " -> /dev/pts/"), std::string::npos) << log;
  EXPECT_NE(log.find("230400 7E2 RTS/CTS"), std::string::npos) << log;
  startBridge();
  const std::string a3 = output("timeout 10 stty -F " + (dir / "COM3").string() + " -a");
  const std::string a4 = output("timeout 10 stty -F " + (dir / "COM4").string() + " -a");
  stopBridge();
  EXPECT_NE(a3.find("speed 230400 baud"), std::string::npos) << a3;
  EXPECT_NE(a3.find(" cstopb"), std::string::npos) << a3;
  EXPECT_NE(a3.find(" crtscts"), std::string::npos) << a3;
  EXPECT_NE(a4.find("speed 4800 baud"), std::string::npos) << a4;
  EXPECT_NE(a4.find(" -crtscts"), std::string::npos) << a4;
  const DCB d3 = state("COM3"), d4 = state("COM4");
  EXPECT_EQ(d3.BaudRate, 230400u);
  EXPECT_EQ(d3.ByteSize, 7);  // the pty cannot say 7E, the port keeps it
  EXPECT_EQ(d3.Parity, EVENPARITY);
  EXPECT_EQ(d4.BaudRate, 4800u);
}

// pyserial over RFC 2217 on a port with a loopback plug: data comes back, CTS
// follows RTS, DSR follows DTR, and a second client after the first finds the
// port working.
TEST_F(BridgeE2eTest, PyserialOverRfc2217WithALoopbackPlug) {
  if (sh("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs Debian's python3-serial (tools/apt-packages.txt)";
  loopback("COM5");
  makeBridge({"COM5"}, true);
  const auto port = std::to_string(bridge->endpoints().at(0).tcpPort);
  startBridge();
  EXPECT_EQ(sh("timeout 60 /usr/bin/python3 " QX_BRIDGE_TEST_DIR "/rfc2217_loopback.py " + port + " 115200"), 0);
  // A client that leaves with a break on and DTR and RTS down.
  const std::string rude = "timeout 60 /usr/bin/python3 -c 'import serial; s = serial.serial_for_url(\"rfc2217://127.0.0.1:" +
                           port + "\", baudrate=57600, bytesize=7, parity=\"E\"); s.rts = False; s.dtr = False; s.break_condition = True; s.close()'";
  EXPECT_EQ(sh(rude), 0);
  EXPECT_EQ(sh("timeout 60 /usr/bin/python3 " QX_BRIDGE_TEST_DIR "/rfc2217_loopback.py " + port + " 57600 7 E"), 0);
  EXPECT_EQ(sh(rude), 0);
  stopBridge();
  {
    win9x::CurrentPlatform use(machine.platform());
    EXPECT_EQ(bridge->port("COM5").modemStatus() & (comm::MS_CTS_ON | comm::MS_DSR_ON),
              comm::MS_CTS_ON | comm::MS_DSR_ON);  // raised again when the client went
  }
  const DCB d = state("COM5");
  EXPECT_EQ(d.BaudRate, 57600u);  // the second client's settings reached the port
  EXPECT_EQ(d.ByteSize, 7);
  EXPECT_EQ(d.Parity, EVENPARITY);
  EXPECT_NE(log.find("telnet client gone"), std::string::npos) << log;
}

// pyserial over RFC 2217 on both ends of a null-modem cable: 7E1 data both
// ways, the modem lines across the cable, and a break sent by one client that
// the far port receives as a break, with the data behind it intact.
TEST_F(BridgeE2eTest, PyserialOverRfc2217AcrossANullModemCable) {
  if (sh("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs Debian's python3-serial (tools/apt-packages.txt)";
  nullModem("COM3", "COM4");
  makeBridge({"COM3", "COM4"}, true);
  const auto ends = bridge->endpoints();
  startBridge();
  const int rc = sh("timeout 60 /usr/bin/python3 " QX_BRIDGE_TEST_DIR "/rfc2217_null_modem.py " +
                    std::to_string(ends.at(0).tcpPort) + " " + std::to_string(ends.at(1).tcpPort) + " 57600 7 E");
  stopBridge();
  EXPECT_EQ(rc, 0) << log;
  for (const char* com : {"COM3", "COM4"}) {
    const DCB d = state(com);
    EXPECT_EQ(d.BaudRate, 57600u) << com;
    EXPECT_EQ(d.ByteSize, 7) << com;
    EXPECT_EQ(d.Parity, EVENPARITY) << com;
  }
  EXPECT_NE(bridge->counters("COM4").errors & CE_BREAK, 0u) << log;
  EXPECT_EQ(bridge->counters("COM3").errors & CE_BREAK, 0u) << log;
  EXPECT_NE(log.find("COM4: line errors: "), std::string::npos) << log;  // told to whoever watches the bridge
}

// ZMODEM between two bridged ports joined by a null-modem cable, 921600 baud
// with RTS/CTS set through stty: 256 KiB of random data arrive intact. (sz's
// final "OO" is usually lost to its own flush, see pty.h; rz then finishes
// after its own time-outs, which is why this test takes about half a minute.)
TEST_F(BridgeE2eTest, ZmodemAcrossANullModemCable) {
  if (!have("sz") || !have("rz")) GTEST_SKIP() << "needs lrzsz (tools/apt-packages.txt)";
  nullModem("COM3", "COM4");
  makeBridge({"COM3", "COM4"}, false);
  const fs::path in = dir / "in", out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  ASSERT_EQ(sh("head -c 262144 /dev/urandom > " + (in / "payload.bin").string()), 0);
  const std::string com3 = (dir / "COM3").string(), com4 = (dir / "COM4").string();
  startBridge();
  ASSERT_EQ(sh("timeout 10 stty -F " + com3 + " 921600 crtscts"), 0);
  ASSERT_EQ(sh("timeout 10 stty -F " + com4 + " 921600 crtscts"), 0);
  const int rc = sh("cd " + out.string() + " && (timeout 120 rz -b -y < " + com4 + " > " + com4 +
                    " 2>rz.log & timeout 120 sz -b " + (in / "payload.bin").string() + " < " + com3 + " > " + com3 +
                    " 2>" + (dir / "sz.log").string() + "; s=$?; wait $!; r=$?; exit $((s|r)))");
  stopBridge();
  EXPECT_EQ(rc, 0) << output("cat " + (dir / "sz.log").string() + " " + (out / "rz.log").string()) << log;
  const std::string sent = output("sha256sum < " + (in / "payload.bin").string());
  const std::string got = output("sha256sum < " + (out / "payload.bin").string() + " 2>/dev/null");
  EXPECT_EQ(got, sent);
  for (const char* com : {"COM3", "COM4"}) {
    const DCB d = state(com);
    EXPECT_EQ(d.BaudRate, 921600u) << com;
    EXPECT_EQ(outboundFlow(d), Flow::Hardware) << com;
    EXPECT_EQ(inboundFlow(d), Flow::Hardware) << com;
  }
  const auto c3 = bridge->counters("COM3"), c4 = bridge->counters("COM4");
  EXPECT_GE(c3.toPort, 262144u);
  EXPECT_GE(c4.fromPort, 262144u);
  EXPECT_EQ(c3.errors | c4.errors, 0u);
}

// The bridge reads a client's data as it comes, not only as the line takes it:
// 96 KiB written at once to a 460800 baud line, then drained and flushed, all
// arrive at the far end.
TEST_F(BridgeE2eTest, AClientThatDrainsAndFlushesLosesNothing) {
  nullModem("COM3", "COM4");
  Options o = hardwareFlowAt(460800);
  makeBridge({"COM3", "COM4"}, false, o);
  startBridge();
  const int rc = sh("timeout 60 /usr/bin/python3 " QX_BRIDGE_TEST_DIR "/burst_then_flush.py " + (dir / "COM3").string() +
                    " " + (dir / "COM4").string() + " 98304");
  stopBridge();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(bridge->counters("COM3").toPort, 98304u);
  EXPECT_EQ(bridge->counters("COM4").fromPort, 98304u);
}

// The fast pace carries a stream whole, with the line taking at least the
// time it needs in virtual time, and lets the machine rest once the data has
// arrived: rounds then report nothing in flight.
TEST_F(BridgeE2eTest, FastPaceCarriesAStreamAndThenRests) {
  nullModem("COM3", "COM4");
  Options o = hardwareFlowAt(921600);
  o.pace = Options::Pace::Fast;
  makeBridge({"COM3", "COM4"}, false, o);
  const Nanos start = machine.platform().now();
  startBridge();
  constexpr std::uint64_t kBytes = 262144;
  const int rc = sh("timeout 60 /usr/bin/python3 " QX_BRIDGE_TEST_DIR "/burst_then_flush.py " + (dir / "COM3").string() +
                    " " + (dir / "COM4").string() + " " + std::to_string(kBytes));
  stopBridge();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(bridge->counters("COM3").toPort, kBytes);
  EXPECT_EQ(bridge->counters("COM4").fromPort, kBytes);
  // Ten bits a character at 921600 bit/s: the data spent at least that long on the wire.
  EXPECT_GE(machine.platform().now() - start, kBytes * 10 * kSecond / 921600);
  win9x::CurrentPlatform use(machine.platform());
  EXPECT_FALSE(bridge->round(machine.platform().now() + kMilli, 0, kMilli));
}

// What cannot be served is refused when the bridge is made, and the ports it
// had opened by then are closed again: the next bridge opens them.
TEST_F(BridgeE2eTest, RefusesWhatCannotBeServed) {
  std::ofstream(dir / "COM4") << "not a link";
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(basePort() + 1));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool rfc2217;
  };
  const Case cases[] = {
      {"a port the machine does not have", {"COM3", "COM9"}, false},
      {"the same port twice", {"COM3", "COM3"}, false},
      {"a file where the link goes", {"COM3", "COM4"}, false},
      {"a TCP port in use", {"COM3", "COM4"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a TCP port in use") fs::remove(dir / "COM4");
    EXPECT_ANY_THROW(makeBridge(c.names, c.rfc2217));
    EXPECT_FALSE(bridge);
    makeBridge({"COM3"}, false);  // COM3 was closed again
    bridge.reset();
  }
  ::close(taken);
}

// A telnet client that asked the server to hold its data back, with data
// waiting for it, leaves nothing for the bridge to do: the bridge sleeps
// between rounds instead of polling descriptors that are ready for what it
// will not do (the pty, which the client's data does not go to).
TEST_F(BridgeE2eTest, ASuspendedTelnetClientLeavesTheBridgeIdle) {
  loopback("COM3");
  makeBridge({"COM3"}, true);
  startBridge();
  const auto agreed = comPortClient();
  ASSERT_FALSE(HasFailure());
  TelnetClient& client = *agreed;
  ASSERT_TRUE(client.send(ComPortCommand(cpo::FLOWCONTROL_SUSPEND, {})));
  client.drain(200);
  ASSERT_TRUE(client.send({'h', 'e', 'l', 'l', 'o'}));  // comes back through the plug, to be held
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto cpu = ProcessCpu();
  const auto wall = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto usedCpu = ProcessCpu() - cpu;
  const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall);
  EXPECT_LT(usedCpu.count(), passed.count() / 2) << "the bridge kept a core busy while it had nothing to do";

  // Resumed, the client gets what was held.
  ASSERT_TRUE(client.send(ComPortCommand(cpo::FLOWCONTROL_RESUME, {})));
  const std::vector<std::uint8_t> got = client.drain(300);
  const std::string text(got.begin(), got.end());
  EXPECT_NE(text.find("hello"), std::string::npos);
  stopBridge();
}

// DTR lowered by a telnet client stays low when the client, or stty on the
// pty, then changes the rate, although the port's driver raises DTR with every
// settings change.
TEST_F(BridgeE2eTest, ATelnetClientsDtrOutlastsRateChanges) {
  makeBridge({"COM3"}, true);
  startBridge();
  {
    const auto agreed = comPortClient();
    ASSERT_FALSE(HasFailure());
    TelnetClient& client = *agreed;
    ASSERT_TRUE(client.send(ComPortCommand(cpo::SET_CONTROL, {9})));  // DTR off
    ASSERT_TRUE(client.send(ComPortCommand(cpo::SET_BAUDRATE, {0x00, 0x00, 0x4B, 0x00})));
    ASSERT_TRUE(client.send(ComPortCommand(cpo::SET_CONTROL, {7})));  // DTR?
    const std::vector<std::uint8_t> got = client.drain(300);
    const std::vector<std::uint8_t> dtrOff = ComPortCommand(cpo::SET_CONTROL + cpo::SERVER_OFFSET, {9});
    EXPECT_NE(std::search(got.begin(), got.end(), dtrOff.begin(), dtrOff.end()), got.end());
    ASSERT_EQ(sh("timeout 10 stty -F " + (dir / "COM3").string() + " 38400"), 0);
    client.drain(300);
    stopBridge();  // with the client still connected
  }
  EXPECT_EQ(state("COM3").BaudRate, 38400u);
  EXPECT_FALSE(connector("COM3").level(Pin::DTR, machine.platform().now()));
}

// SIGTERM ends a bridge that serves until a signal; the port stays usable by
// the program that ran it.
TEST_F(BridgeE2eTest, SigtermEndsTheBridgeCleanly) {
  makeBridge({"COM3"}, true);
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked here before the bridge's thread starts, so only its signalfd takes it.
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  int signal = 0;
  std::thread t([&] { signal = bridge->runUntilSignal(); });
  ASSERT_EQ(sh("timeout 10 stty -F " + (dir / "COM3").string() + " 19200"), 0);
  ::kill(::getpid(), SIGTERM);
  t.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(signal, SIGTERM);
  EXPECT_EQ(state("COM3").BaudRate, 19200u);
  EXPECT_NE(log.find("stopped by signal"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_symlink(dir / "COM3"));  // until the bridge goes
  bridge.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "COM3")));
}

// runUntilSignal leaves the calling thread as it found it, however run()
// ends. Each case runs in a child process, whose calling thread blocks none of
// the three signals: a signal still pending when the bridge gives the caller
// its mask back would end the child with the default action, as it would end
// a program that goes on after the bridge. A second thread, with the signals
// blocked, sends them to the calling thread while the bridge runs: from the
// bridge's own log line (a telnet client connecting), so they all arrive
// before the bridge looks at its signalfd again. A log that throws (a full
// disk behind it) makes run() throw; the caller catches it and runs again.
TEST_F(BridgeE2eTest, RunUntilSignalLeavesTheCallerAsItFoundIt) {
  struct Case {
    const char* what;
    bool logThrowsFirst;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"two signals at once", false, {SIGTERM, SIGINT}},
      {"all three at once", false, {SIGHUP, SIGTERM, SIGINT}},
      {"a run that threw, then a signal", true, {SIGTERM}},
  };
  // Exit codes of the child.
  enum { kOk = 0, kMaskKept = 2, kDidNotThrow = 3, kWrongSignal = 4, kStillBlocked = 5 };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int code = [&]() -> int {
        sigset_t three;
        sigemptyset(&three);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
          sigaddset(&three, s);
          ::signal(s, SIG_DFL);
        }
        pthread_sigmask(SIG_UNBLOCK, &three, nullptr);
        std::mutex m;
        std::condition_variable cv;
        bool armed = false, inRun = false, sent = false, throwNext = c.logThrowsFirst;
        Options o;
        o.dir = dir;
        o.rfc2217BasePort = basePort();
        o.log = [&](const std::string&) {
          std::unique_lock lock(m);
          if (!armed) return;
          if (throwNext) {
            throwNext = false;
            throw std::runtime_error("the log's disk is full");
          }
          armed = false;
          inRun = true;
          cv.notify_all();
          cv.wait(lock, [&] { return sent; });
        };
        Bridge b(machine.platform(), {"COM3"}, o);
        const std::uint16_t port = b.endpoints().at(0).tcpPort;
        const pthread_t caller = ::pthread_self();
        std::vector<std::unique_ptr<TelnetClient>> clients;
        // A client connects (the bridge logs it); with `send`, the signals follow.
        auto prod = [&](bool send) {
          return std::thread([&, send] {
            pthread_sigmask(SIG_BLOCK, &three, nullptr);
            auto client = std::make_unique<TelnetClient>(port);
            {
              std::unique_lock lock(m);
              clients.push_back(std::move(client));
              if (!send) return;
              cv.wait(lock, [&] { return inRun; });
              for (const int s : c.signals) ::pthread_kill(caller, s);
              sent = true;
            }
            cv.notify_all();
          });
        };
        if (c.logThrowsFirst) {
          armed = true;
          std::thread t = prod(false);
          bool threw = false;
          try {
            b.runUntilSignal();
          } catch (const std::runtime_error&) {
            threw = true;
          }
          t.join();
          if (!threw) return kDidNotThrow;
          sigset_t now;
          pthread_sigmask(SIG_BLOCK, nullptr, &now);
          if (sigismember(&now, SIGTERM)) return kMaskKept;
        }
        armed = true;
        std::thread t = prod(true);
        const int got = b.runUntilSignal();
        t.join();
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        if (sigismember(&now, SIGTERM)) return kStillBlocked;
        return std::find(c.signals.begin(), c.signals.end(), got) != c.signals.end() ? kOk : kWrongSignal;
      }();
      ::_exit(code);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk)
        << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

// A break the port receives is told to the telnet client after the data the
// port received before it, although the driver holds reads while the error is
// pending and the bridge clears it before that data has gone on: the data
// waits in the bridge (the client asked it to hold data back) or, beyond what
// the bridge takes from the port at once, in the port's receive queue.
TEST_F(BridgeE2eTest, ALineStateFollowsTheDataReceivedBeforeIt) {
  struct Case {
    const char* what;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"a few bytes, held by the bridge", 5},
      {"more than the bridge reads at once, the rest in the receive queue", 8000},
  };
  nullModem("COM3", "COM4");
  Options o;
  DCB fast = defaultLineSettings();
  fast.BaudRate = 921600;
  o.initialState = fast;
  makeBridge({"COM3", "COM4"}, true, o);
  startBridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const auto a = comPortClient(0);
      const auto b = comPortClient(1);
      ASSERT_TRUE(a->connected() && b->connected());
      ASSERT_TRUE(a->send(ComPortCommand(cpo::FLOWCONTROL_SUSPEND, {})));
      a->drain(200);
      b->drain(200);
      ASSERT_TRUE(b->send(std::vector<std::uint8_t>(c.bytes, 'x')));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // on the wire in 90 ms
      ASSERT_TRUE(b->send(ComPortCommand(cpo::SET_CONTROL, {5})));  // break on
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(b->send(ComPortCommand(cpo::SET_CONTROL, {6})));  // and off
      const Received held = takeApart(a->drain(300));
      EXPECT_EQ(held.all(cpo::NOTIFY_LINESTATE + cpo::SERVER_OFFSET).size(), 0u)
          << "told while the data before it was held back";
      ASSERT_TRUE(a->send(ComPortCommand(cpo::FLOWCONTROL_RESUME, {})));
      Received got = takeApart(a->drain(500));
      for (const auto& h : held.commands) got.commands.insert(got.commands.begin(), {h.cmd, h.value, 0});
      const auto states = got.all(cpo::NOTIFY_LINESTATE + cpo::SERVER_OFFSET);
      ASSERT_EQ(states.size(), 1u) << log;
      EXPECT_NE(states[0].value & cpo::LS_BREAK, 0);
      EXPECT_GE(states[0].after, c.bytes) << "the line state came before the data received ahead of it";
      EXPECT_EQ(got.data.substr(0, c.bytes), std::string(c.bytes, 'x'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both clients gone before the next ones
  }
  stopBridge();
}

// A telnet client that stops reading while the port sees breaks and modem
// line changes one after another: what the bridge holds for it stays bounded.
// Once the client is over its backlog, the line states are merged into one
// notification (their bits ORed) and the modem changes into one (the lines as
// they are, with every change since the last one told), sent when the client
// reads again. The client stops reading behind a flood of its own signature
// requests, which the bridge answers until the answers fill the client's
// backlog and then reads no further; so the test knows when that is. The
// other end of a null-modem cable sends the breaks and moves DTR, which the
// port sees as DSR and DCD.
TEST_F(BridgeE2eTest, NotificationsForAClientThatDoesNotReadAreMerged) {
  nullModem("COM3", "COM4");
  makeBridge({"COM3", "COM4"}, true);
  startBridge();
  const auto a = comPortClient(0, 4096);
  const auto b = comPortClient(1);
  ASSERT_TRUE(a->connected() && b->connected());
  a->drain(200);
  b->drain(200);
  std::vector<std::uint8_t> flood;
  for (int i = 0; i < 4096; ++i) {
    const auto sig = ComPortCommand(cpo::SIGNATURE, {});
    flood.insert(flood.end(), sig.begin(), sig.end());
  }
  std::uint64_t flooded = 0;
  std::size_t at = 0;
  for (auto last = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - last < std::chrono::milliseconds(500) && flooded < (std::uint64_t{1} << 28);) {
    const std::size_t n = a->sendSome(std::vector<std::uint8_t>(flood.begin() + static_cast<std::ptrdiff_t>(at), flood.end()));
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    flooded += n;
    at = (at + n) % flood.size();
    last = std::chrono::steady_clock::now();
  }
  constexpr int kToggles = 40;
  for (int i = 0; i < kToggles; ++i) {
    for (const std::uint8_t control : {5, 6, 9, 8}) {  // break on, off; DTR off, on
      ASSERT_TRUE(b->send(ComPortCommand(cpo::SET_CONTROL, {control})));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Received got = takeApart(a->drain(1000));
  stopBridge();
  EXPECT_GT(got.all(cpo::SIGNATURE + cpo::SERVER_OFFSET).size(), 1000u) << "the client was never behind";
  const auto lines = got.all(cpo::NOTIFY_LINESTATE + cpo::SERVER_OFFSET);
  const auto modem = got.all(cpo::NOTIFY_MODEMSTATE + cpo::SERVER_OFFSET);
  ASSERT_GE(lines.size(), 1u) << log;
  ASSERT_GE(modem.size(), 1u) << log;
  EXPECT_LE(lines.size(), 2u) << "a line state for each break held for a client that does not read";
  EXPECT_LE(modem.size(), 2u) << "a modem state for each change held for a client that does not read";
  EXPECT_NE(lines.back().value & cpo::LS_BREAK, 0);
  // DTR ended on: DSR and DCD on, and the changes in between told.
  EXPECT_EQ(modem.back().value & (cpo::MS_DSR | cpo::MS_DCD | cpo::MS_DELTA_DSR | cpo::MS_DELTA_DCD),
            cpo::MS_DSR | cpo::MS_DCD | cpo::MS_DELTA_DSR | cpo::MS_DELTA_DCD);
  EXPECT_EQ(bridge->counters("COM3").errors & CE_BREAK, static_cast<DWORD>(CE_BREAK));
}

// A baud-switching handshake: a client writes a command at the old rate and
// at once switches the pty to the new one. The command is still in the bridge,
// in the port's transmit queue and in the UART when the switch is read; it
// must leave at the old rate, or the far end, still at that rate, gets
// garbage. What the client writes after the switch goes at the new rate.
TEST_F(BridgeE2eTest, ARateChangeWaitsForTheDataWrittenBeforeIt) {
  struct Case {
    speed_t from, to;
    DWORD toBaud;
  };
  const Case cases[] = {{B9600, B115200, 115200}, {B115200, B9600, 9600}};
  nullModem("COM3", "COM4");
  makeBridge({"COM3", "COM4"}, false);
  std::string command;
  for (int i = 0; command.size() < 200; ++i) command += "AT+RATE=" + std::to_string(i) + "\r";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toBaud);
    startBridge();
    const int w = ::open((dir / "COM3").c_str(), O_RDWR | O_NOCTTY);
    const int r = ::open((dir / "COM4").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    ASSERT_TRUE(setSpeed(w, c.from));
    ASSERT_TRUE(setSpeed(r, c.from));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both ports at the old rate
    ASSERT_EQ(::write(w, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    ASSERT_TRUE(setSpeed(w, c.to));
    EXPECT_EQ(readFor(r, command.size(), 3000), command);
    // The far end follows; what is written after the switch arrives at the new rate.
    ASSERT_TRUE(setSpeed(r, c.to));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string after = "after the switch\r";
    ASSERT_EQ(::write(w, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    EXPECT_EQ(readFor(r, after.size(), 3000), after);
    ::close(w);
    ::close(r);
    stopBridge();
    EXPECT_EQ(state("COM3").BaudRate, c.toBaud);
    EXPECT_EQ(bridge->counters("COM4").errors, 0u) << log;
  }
}

// A client that writes far ahead of a line held by flow control fills what the
// bridge keeps for the port; a settings change it makes then must still reach
// the port and free the line. A loopback plug holds the line: nobody reads the
// pty, so the port's receive queue fills, RTS drops, and CTS with it.
TEST_F(BridgeE2eTest, AClientFarAheadOfAHeldLineIsStillHeard) {
  loopback("COM3");
  Options o = hardwareFlowAt(921600);
  makeBridge({"COM3"}, false, o);
  startBridge();
  const int fd = ::open((dir / "COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Write until the bridge takes no more for a while.
  const std::vector<char> chunk(65536, 'x');
  std::uint64_t written = 0;
  auto lastTaken = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastTaken < std::chrono::milliseconds(500) &&
         written < (std::uint64_t{1} << 30)) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      written += static_cast<std::uint64_t>(n);
      lastTaken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stopBridge();
  const std::uint64_t stuck = bridge->counters("COM3").toPort;
  ASSERT_LT(stuck, written) << "the line was not held";
  startBridge();
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  t.c_cflag &= ~CRTSCTS;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopBridge();
  ::close(fd);
  EXPECT_EQ(outboundFlow(state("COM3")), Flow::None) << log;
  EXPECT_GT(bridge->counters("COM3").toPort, stuck) << log;
}

// getty and login hang the terminal up (vhangup) before they use it; the
// kernel then resets the slave's settings (echo on, EXTPROC off) and tells the
// master nothing. The bridge must notice, put its settings back, and keep
// hearing the next client's changes; with echo on it would send back what the
// far end sent.
TEST_F(BridgeE2eTest, AHangupOfThePtyIsSurvived) {
  nullModem("COM3", "COM4");
  makeBridge({"COM3", "COM4"}, false);
  startBridge();
  {
    const int fd = ::open((dir / "COM3").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    if (::ioctl(fd, TIOCVHANGUP) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EPERM) GTEST_SKIP() << "hanging a terminal up needs CAP_SYS_ADMIN";
      FAIL() << "TIOCVHANGUP: " << std::strerror(e);
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int com3 = ::open((dir / "COM3").c_str(), O_RDWR | O_NOCTTY);
  const int com4 = ::open((dir / "COM4").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(com3, 0);
  ASSERT_GE(com4, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(com3, &t), 0);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  EXPECT_FALSE(t.c_lflag & ECHO);
  const std::string ping = "ping\r";
  ASSERT_EQ(::write(com4, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(readFor(com3, ping.size(), 2000), ping);
  EXPECT_EQ(readFor(com4, 1, 300), "") << "COM3 sent back what it received";
  ASSERT_TRUE(setSpeed(com3, B19200));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(com3);
  ::close(com4);
  stopBridge();
  EXPECT_EQ(state("COM3").BaudRate, 19200u) << log;
  EXPECT_NE(log.find("COM3: pty hung up by a client"), std::string::npos) << log;
}

}  // namespace
}  // namespace qx::sim::bridge
