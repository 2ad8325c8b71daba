// A pseudo-terminal that stands for one COM port: the master stays with the
// bridge, Linux programs open the slave through a symlink (DIR/COM3 ->
// /dev/pts/N).
//
// The master runs in packet mode and the slave's settings carry EXTPROC, so
// the kernel tells the master each time a client changes the slave's termios
// (TIOCPKT_IOCTL); the bridge then reads the slave's settings through the
// master and applies them to the port. Clients that rebuild their termios from
// scratch clear EXTPROC; keepExtproc() sets it again, and the change that
// cleared it is still reported because the old settings had it.
//
// The bridge keeps one descriptor of the slave open itself, so the slave's
// settings survive between clients (the kernel resets a pty's termios when its
// last opener closes it) and the master never reports a hang-up when a client
// goes away. A client that hangs the slave up (vhangup, TIOCVHANGUP: getty and
// login do) hangs up that descriptor too, and the kernel resets the slave's
// settings without a word to the master: echo on, EXTPROC off, so no later
// change would be reported. hungUp() tells; reopenSlave() takes a fresh
// descriptor, after which configure() puts the settings back.
//
// What a Linux pty cannot carry (the RFC 2217 server carries all of it):
//  - data bits and parity: the kernel keeps every slave at CS8 without parity
//    (it overrides other requests, or refuses them with EINVAL on newer kernels);
//  - modem lines: TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC on the slave fail with
//    ENOTTY, so DTR/RTS cannot be driven and CTS/DSR/DCD/RI cannot be read;
//  - breaks: tcsendbreak() on a pty is dropped, and a received break has no way
//    to the client;
//  - input processing: EXTPROC, which makes the kernel report settings
//    changes, also turns the line discipline's input processing off, so
//    canonical mode, echo, CR to NL and signal characters that a client sets
//    do not take effect (keepExtproc() puts EXTPROC back when a client clears
//    it); the pty behaves as a raw line;
//  - tcdrain() on a pty does not wait for anything, and tcflush(TCOFLUSH)
//    discards what the kernel has not yet handed to the master's line
//    discipline. The bridge reads the master whenever it has data (so the
//    kernel's buffers stay empty and a burst is not thrown away) and ignores
//    the client's output flushes. The kernel passes each write on through a
//    work queue, though, so a flush issued microseconds after a write can
//    still discard that write's bytes before any reader could see them; lrzsz's
//    sz ends with exactly that ("OO", drain, flush), and rz then waits out its
//    three 10-second tries for the "OO" before it finishes successfully.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/vcomm.h"

namespace qx::sim::bridge {

// The line settings a pty's termios can express.
struct PtySettings {
  DWORD baud = 9600;
  bool twoStopBits = false;
  bool rtscts = false;  // CRTSCTS
  bool ixon = false;    // obey XON/XOFF from the far end
  bool ixoff = false;   // send XON/XOFF to the far end
  std::uint8_t xon = 0x11, xoff = 0x13;
  bool operator==(const PtySettings&) const = default;
};

// Packet-mode status bits a master read can report (values of TIOCPKT_*).
enum : std::uint8_t {
  kPktFlushRead = 0x01,
  kPktFlushWrite = 0x02,
  kPktStop = 0x04,
  kPktStart = 0x08,
  kPktNoStop = 0x10,
  kPktDoStop = 0x20,
  kPktIoctl = 0x40,
};

class PseudoTerminal {
 public:
  // Creates the pty and the symlink `link` to its slave. An old symlink at that
  // path is replaced; anything else there is refused. Throws std::system_error.
  explicit PseudoTerminal(std::filesystem::path link);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }
  const std::filesystem::path& link() const { return link_; }

  // The slave's settings as they are now.
  PtySettings settings() const;
  // Puts the slave in raw mode with these settings and EXTPROC.
  void configure(const PtySettings& s);
  // Sets EXTPROC again when a client cleared it; true when it had to.
  bool keepExtproc();

  // Reads what the master holds without blocking: data is appended to `data`,
  // packet status bits are ORed into `status`. Returns false when the master
  // had nothing (more) to give.
  bool read(std::vector<std::uint8_t>& data, std::uint8_t& status);
  // Takes a status packet the master holds, without reading data: for when
  // there is no room for data. The kernel hands a pending status out before
  // any data. Returns false when there was none.
  bool readStatus(std::uint8_t& status);
  // Writes without blocking; returns how many bytes the slave's input took.
  std::size_t write(std::span<const std::uint8_t> bytes);

  // Whether the slave the bridge holds was hung up.
  bool hungUp() const;
  // Replaces the hung-up descriptor of the slave with a new one (not as a
  // controlling terminal). Throws std::system_error.
  void reopenSlave();

 private:
  int master_ = -1;
  int slave_ = -1;  // held so the slave's settings outlive its clients
  std::string slavePath_;
  std::filesystem::path link_;
};

}  // namespace qx::sim::bridge
