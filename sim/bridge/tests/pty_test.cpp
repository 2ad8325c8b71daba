// The pseudo-terminal plumbing with a client on the slave, as stty or a
// terminal program would use it: the symlink, settings changes seen through
// packet mode, EXTPROC kept, data both ways, and the limits of Linux ptys.
#include "sim/bridge/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qx::sim::bridge {
namespace {

namespace fs = std::filesystem;

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-pty-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  int openClient(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << p;
    return fd;
  }
  // Everything the master has now: data and status.
  std::uint8_t drain(PseudoTerminal& pty, std::vector<std::uint8_t>* data = nullptr) {
    std::vector<std::uint8_t> scratch;
    std::uint8_t status = 0;
    while (pty.read(data ? *data : scratch, status)) {
    }
    return status;
  }

  fs::path dir;
};

TEST_F(PtyTest, SymlinkNamesTheSlaveAndGoesWithThePty) {
  const fs::path link = dir / "COM3";
  std::string slave;
  {
    PseudoTerminal pty(link);
    slave = pty.slavePath();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), slave);
    EXPECT_TRUE(slave.starts_with("/dev/pts/"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(PtyTest, AStaleSymlinkIsReplacedAndAFileIsNot) {
  fs::create_symlink("/dev/pts/does-not-exist", dir / "COM3");
  PseudoTerminal pty(dir / "COM3");
  EXPECT_EQ(fs::read_symlink(dir / "COM3"), pty.slavePath());
  std::ofstream(dir / "COM4") << "not a link";
  EXPECT_THROW(PseudoTerminal(dir / "COM4"), std::system_error);
  EXPECT_TRUE(fs::is_regular_file(dir / "COM4"));
}

TEST_F(PtyTest, ConfiguredSettingsAreWhatAClientSees) {
  PseudoTerminal pty(dir / "COM3");
  pty.configure({.baud = 921600, .twoStopBits = true, .rtscts = true});
  const int fd = openClient(dir / "COM3");
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B921600);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  ::close(fd);
}

TEST_F(PtyTest, AClientsSettingsChangeIsReportedAndRead) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  const int fd = openClient(dir / "COM3");
  struct Case {
    const char* what;
    void (*change)(termios&);
    PtySettings expected;
  };
  const Case cases[] = {
      {"baud", [](termios& t) { ::cfsetspeed(&t, B57600); }, {.baud = 57600}},
      {"two stop bits", [](termios& t) { t.c_cflag |= CSTOPB; }, {.baud = 57600, .twoStopBits = true}},
      {"rts/cts", [](termios& t) { t.c_cflag |= CRTSCTS; }, {.baud = 57600, .twoStopBits = true, .rtscts = true}},
      {"xon/xoff with other characters",
       [](termios& t) {
         t.c_cflag &= ~(CRTSCTS | CSTOPB);
         t.c_iflag |= IXON | IXOFF;
         t.c_cc[VSTART] = 0x01;
         t.c_cc[VSTOP] = 0x02;
       },
       {.baud = 57600, .ixon = true, .ixoff = true, .xon = 0x01, .xoff = 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    c.change(t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_TRUE(drain(pty) & kPktIoctl);
    EXPECT_EQ(pty.settings(), c.expected);
  }
  ::close(fd);
}

TEST_F(PtyTest, AClientThatClearsExtprocIsStillHeardAndGetsItBack) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  const int fd = openClient(dir / "COM3");
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  t.c_lflag = 0;  // a client that builds its settings from nothing
  ::cfsetspeed(&t, B115200);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(drain(pty) & kPktIoctl);
  EXPECT_EQ(pty.settings().baud, 115200u);
  EXPECT_TRUE(pty.keepExtproc());
  EXPECT_FALSE(pty.keepExtproc());  // once is enough
  drain(pty);
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  // The next change is reported again.
  ::cfsetspeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(drain(pty) & kPktIoctl);
  EXPECT_EQ(pty.settings().baud, 9600u);
  ::close(fd);
}

TEST_F(PtyTest, DataBothWaysAndSettingsSurviveTheClient) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  {
    const int fd = openClient(dir / "COM3");
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfsetspeed(&t, B57600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    const std::string msg = "hello\r\n\x00\xff";
    ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    std::vector<std::uint8_t> got;
    drain(pty, &got);
    EXPECT_EQ(std::string(got.begin(), got.end()), msg);  // raw: nothing translated
    const std::uint8_t back[] = {'o', 'k', 0x0D, 0x03};
    EXPECT_EQ(pty.write(back), sizeof back);
    char in[8] = {};
    EXPECT_EQ(::read(fd, in, sizeof in), 4);
    EXPECT_EQ(std::string(in, 4), std::string("ok\r\x03"));
    ::close(fd);
  }
  // The bridge holds the slave, so the next client finds the same settings.
  const int fd = openClient(dir / "COM3");
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B57600);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  ::close(fd);
}

TEST_F(PtyTest, FlushesAreReportedToTheMaster) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  const int fd = openClient(dir / "COM3");
  ASSERT_EQ(::tcflush(fd, TCIFLUSH), 0);
  EXPECT_TRUE(drain(pty) & kPktFlushRead);
  ASSERT_EQ(::tcflush(fd, TCOFLUSH), 0);
  EXPECT_TRUE(drain(pty) & kPktFlushWrite);
  ::close(fd);
}

// What a Linux pty cannot carry: data bits and parity are forced to 8N, modem
// lines cannot be read or driven, breaks go nowhere.
TEST_F(PtyTest, LimitsOfLinuxPtys) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  const int fd = openClient(dir / "COM3");
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
  // Older kernels accept and override the request, newer ones refuse it with
  // EINVAL; either way the slave stays 8N.
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    EXPECT_EQ(errno, EINVAL);
  }
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  int lines = 0;
  errno = 0;
  EXPECT_EQ(::ioctl(fd, TIOCMGET, &lines), -1);
  EXPECT_EQ(errno, ENOTTY);
  lines = TIOCM_RTS;
  errno = 0;
  EXPECT_EQ(::ioctl(fd, TIOCMBIS, &lines), -1);
  EXPECT_EQ(errno, ENOTTY);
  drain(pty);
  EXPECT_EQ(::tcsendbreak(fd, 0), 0);
  std::vector<std::uint8_t> got;
  EXPECT_EQ(drain(pty, &got), 0);
  EXPECT_TRUE(got.empty());
  ::close(fd);
}

// A status packet is taken on its own, without the data before it, for a
// bridge that has no room for data.
TEST_F(PtyTest, AStatusIsTakenWithoutTheDataAheadOfIt) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  const int fd = openClient(dir / "COM3");
  std::uint8_t status = 0;
  EXPECT_FALSE(pty.readStatus(status));
  const std::string msg = "data first";
  ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfsetspeed(&t, B19200);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(pty.readStatus(status));
  EXPECT_TRUE(status & kPktIoctl);
  std::vector<std::uint8_t> got;
  EXPECT_EQ(drain(pty, &got), 0);
  EXPECT_EQ(std::string(got.begin(), got.end()), msg);
  ::close(fd);
}

// A client that hangs the slave up hangs up the bridge's descriptor too and
// resets the slave's settings; a fresh descriptor and configure() bring them
// back, and changes are reported again.
TEST_F(PtyTest, AHungUpSlaveIsTakenAgain) {
  PseudoTerminal pty(dir / "COM3");
  drain(pty);
  EXPECT_FALSE(pty.hungUp());
  {
    const int fd = openClient(dir / "COM3");
    if (::ioctl(fd, TIOCVHANGUP) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EPERM) GTEST_SKIP() << "hanging a terminal up needs CAP_SYS_ADMIN";
      FAIL() << "TIOCVHANGUP: errno " << e;
    }
    ::close(fd);
  }
  EXPECT_TRUE(pty.hungUp());
  pty.reopenSlave();
  EXPECT_FALSE(pty.hungUp());
  pty.configure({.baud = 57600});
  drain(pty);
  const int fd = openClient(dir / "COM3");
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_EQ(::cfgetospeed(&t), B57600);
  ::cfsetspeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(drain(pty) & kPktIoctl);
  EXPECT_EQ(pty.settings().baud, 9600u);
  ::close(fd);
}

}  // namespace
}  // namespace qx::sim::bridge
