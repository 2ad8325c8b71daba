// Uses the kernel's termios2 (arbitrary baud rates as numbers), so this file
// includes <asm/termbits.h> and not glibc's <termios.h>, which would clash.
#include "sim/bridge/pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qx::sim::bridge {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

termios2 getTermios(int fd) {
  termios2 t{};
  // On a master, TCGETS2 reads the slave's settings.
  if (::ioctl(fd, TCGETS2, &t) != 0) fail("TCGETS2");
  return t;
}

void setTermios(int fd, const termios2& t) {
  if (::ioctl(fd, TCSETS2, &t) != 0) fail("TCSETS2");
}

// Rates with a Bxxx code: clients that know only the codes (glibc's
// cfgetospeed, stty) must find one there; other rates go as BOTHER.
tcflag_t speedCode(DWORD baud) {
  static constexpr struct {
    DWORD baud;
    tcflag_t code;
  } kCodes[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
                {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& c : kCodes)
    if (c.baud == baud) return c.code;
  return BOTHER;
}
}  // namespace

PseudoTerminal::PseudoTerminal(std::filesystem::path link) : link_(std::move(link)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    const int e = errno;
    ::close(master_);
    errno = e;
    fail("pty setup");
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  int on = 1;
  if (slave_ < 0 || ::ioctl(master_, TIOCPKT, &on) != 0) {
    const int e = errno;
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    errno = e;
    fail("pty slave " + slavePath_);
  }
  // From here on a failure throws out of the constructor, so no destructor
  // closes what is open: that is done here.
  try {
    configure(PtySettings{});
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(link_, ec);
    if (!ec && std::filesystem::exists(st)) {
      if (!std::filesystem::is_symlink(st))
        throw std::system_error(std::make_error_code(std::errc::file_exists), link_.string() + " is not a symlink");
      std::filesystem::remove(link_);
    } else if (!ec && std::filesystem::is_symlink(st)) {
      std::filesystem::remove(link_);  // a dangling link from an earlier run
    }
    std::filesystem::create_symlink(slavePath_, link_, ec);
    if (ec) throw std::system_error(ec, "symlink " + link_.string());
  } catch (...) {
    ::close(slave_);
    ::close(master_);
    throw;
  }
}

PseudoTerminal::~PseudoTerminal() {
  std::error_code ec;
  if (std::filesystem::is_symlink(link_, ec) && std::filesystem::read_symlink(link_, ec) == slavePath_)
    std::filesystem::remove(link_, ec);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

PtySettings PseudoTerminal::settings() const {
  const termios2 t = getTermios(master_);
  PtySettings s;
  s.baud = t.c_ospeed;
  s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  s.rtscts = (t.c_cflag & CRTSCTS) != 0;
  s.ixon = (t.c_iflag & IXON) != 0;
  s.ixoff = (t.c_iflag & IXOFF) != 0;
  s.xon = t.c_cc[VSTART];
  s.xoff = t.c_cc[VSTOP];
  return s;
}

void PseudoTerminal::configure(const PtySettings& s) {
  termios2 t = getTermios(master_);
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  if (s.ixon) t.c_iflag |= IXON;
  if (s.ixoff) t.c_iflag |= IXOFF;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_lflag |= EXTPROC;
  t.c_cflag &= ~(CSIZE | PARENB | CBAUD | CIBAUD | CSTOPB | CRTSCTS);
  const tcflag_t code = speedCode(s.baud);
  t.c_cflag |= CS8 | CREAD | CLOCAL | code | (code << IBSHIFT);
  if (s.twoStopBits) t.c_cflag |= CSTOPB;
  if (s.rtscts) t.c_cflag |= CRTSCTS;
  t.c_ispeed = t.c_ospeed = s.baud;
  t.c_cc[VSTART] = s.xon;
  t.c_cc[VSTOP] = s.xoff;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  setTermios(master_, t);
}

bool PseudoTerminal::keepExtproc() {
  termios2 t = getTermios(master_);
  if (t.c_lflag & EXTPROC) return false;
  t.c_lflag |= EXTPROC;
  setTermios(master_, t);
  return true;
}

bool PseudoTerminal::read(std::vector<std::uint8_t>& data, std::uint8_t& status) {
  std::uint8_t buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EAGAIN: empty; EIO cannot happen while we hold the slave
  if (buf[0] == 0)
    data.insert(data.end(), buf + 1, buf + n);  // TIOCPKT_DATA
  else
    status |= buf[0];
  return true;
}

bool PseudoTerminal::readStatus(std::uint8_t& status) {
  pollfd p{master_, POLLPRI, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLPRI)) return false;
  // One byte: a status packet is one byte, and should data come instead, a
  // one-byte read takes only the packet's header and no data.
  std::uint8_t b = 0;
  if (::read(master_, &b, 1) != 1) return false;
  status |= b;
  return b != 0;
}

bool PseudoTerminal::hungUp() const {
  pollfd p{slave_, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void PseudoTerminal::reopenSlave() {
  const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("reopen " + slavePath_);
  ::close(slave_);
  slave_ = fd;
}

std::size_t PseudoTerminal::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const ssize_t n = ::write(master_, bytes.data(), bytes.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace qx::sim::bridge
