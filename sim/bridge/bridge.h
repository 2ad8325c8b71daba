// The bridge: the simulated PC's COM ports for real Linux programs.
//
//   win9x::Platform& pc = machine.platform();          // booted, cables plugged
//   bridge::Options opt;
//   opt.dir = "/tmp/qx";                               // DIR/COM3 -> /dev/pts/N
//   opt.rfc2217BasePort = 7000;                        // COM3 on 127.0.0.1:7000, COM4 on 7001, ...
//   opt.log = [](const std::string& line) { std::puts(line.c_str()); };
//   bridge::Bridge b(pc, {"COM3", "COM4"}, opt);     // opens the ports through the comm API
//   std::atomic<bool> stop{false};                     // set it from a signal handler to end
//   b.run(stop);                                      // or: b.runUntilSignal() for SIGINT/SIGTERM/SIGHUP
//
// The bridge is an application of the simulated PC: it opens each named port
// with the Win32-style comm API, like a Windows program would, and passes
// bytes and settings between that port and two kinds of Linux client.
//
// Pseudo-terminal (Options::dir): one per port, symlink DIR/<name> to the
// slave. Settings a client makes with termios (stty, picocom, tcsetattr) reach
// the port as baud rate, stop bits and flow control (CRTSCTS -> RTS/CTS both
// ways; IXON -> obey XON/XOFF; IXOFF -> send XON/XOFF; the VSTART/VSTOP
// characters). Only what changed is applied, so data bits and parity set
// otherwise stay. A new rate or stop bit count waits until what the client
// wrote before it has left the UART, so a command written before a rate
// switch reaches a far end that is still at the old rate intact; changes made
// meanwhile join the waiting one, and flow control changes apply at once (they
// may be what frees a held line). A change still waiting when run() returns
// is applied by the next run(). A client that hangs the pty up (getty, login)
// resets its settings; the bridge puts them back. What ptys cannot do is
// listed in pty.h.
//
// RFC 2217 (Options::rfc2217BasePort): a telnet server per port on 127.0.0.1,
// port base + index in the name list, one client at a time (a second is closed
// at once). It carries everything a pty cannot: data size, parity, DTR, RTS,
// break, modem-state and line-state notifications, purge. See rfc2217.h. Its
// settings apply when they arrive, even behind data the client sent before
// them: the reply tells the client the value in force, and the telnet session
// restores DTR, RTS and a break right after the port takes new settings. A
// line error (a break, a framing error) reaches the client after the data the
// port received before it, even when that data waits in the bridge. For a
// client that does not read, line and modem notifications are merged while
// its backlog is full, so what the bridge holds for it stays bounded.
//
// While a telnet client is connected, data received on the COM port goes to it;
// otherwise to the pty. Data from either client goes to the port. A client that
// disconnects or closes the pty leaves the COM port open with its settings; the
// next client carries on. Data that arrives while nobody reads waits in the pty
// (a few KiB), then in the port's receive queue, and then the line's flow
// control holds the sender off, as on a port that stays open; a client that
// wants none of it flushes its input (tcflush TCIFLUSH, RFC 2217 PURGE-DATA),
// which the bridge passes on as a purge of the receive queue.
//
// The bridge opens the ports itself (with SetupComm of Options::queueSize and
// the initial settings); they must not be open elsewhere. It holds a lock on
// Options::dir (the file DIR/.qxsim-bridge.lock) while it lives, so a second
// bridge on the same folder is refused instead of taking the links over.
//
// Time (Options::pace):
//  - Pace::RealTime: virtual time follows the wall clock (the only place in the
//    simulation that reads it). Between rounds the bridge sleeps until the
//    wall-clock moment of the machine's next event (a character on the wire, a
//    receive time-out, an interrupt), so a byte takes the time the line and the
//    driver need and not a polling period; waits of a character time or so are
//    spun, as a sleep would cost more than they last. If the machine cannot keep up it
//    runs as fast as it can and catches up in steps of at most maxStep, so the
//    clients are served between steps.
//  - Pace::Fast: while data moves between clients and ports, virtual time runs
//    as fast as the host can, in steps of fastStep; once everything has been
//    delivered, or what is left has not moved for a virtual second (a client
//    that does not read, a line held by flow control), it follows the wall
//    clock again from where it is, so an idle bridge sleeps. Throughput is then
//    the line rate times how much faster than real time the machine runs.
//  - Pace::Steps: each round advances by maxStep regardless of the clock (for
//    tests that only need progress).
//
// Threads: construction and run()/runUntilSignal() must happen on the thread that owns the
// machine; nothing else may touch the machine while run() runs. run() returns
// when `stop` becomes true; the ports stay open until the Bridge is destroyed,
// so the caller can inspect them afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/comm/comm_port.h"
#include "sim/core/scheduler.h"
#include "sim/win9x/platform.h"

namespace qx::sim::bridge {

struct Options {
  std::optional<std::filesystem::path> dir;         // pseudo-terminals with symlinks here
  std::optional<std::uint16_t> rfc2217BasePort;     // telnet servers on 127.0.0.1 from here
  enum class Pace { RealTime, Fast, Steps };
  Pace pace = Pace::RealTime;
  Nanos maxStep = 2 * kMilli;                       // virtual time per round at most (RealTime, Steps)
  // Virtual time per round while data moves in Fast: long enough that the
  // machine's work, not the round's system calls, sets the pace; short enough
  // that the receive queue (queueSize) does not fill within a round at the
  // highest rate (921600 bit/s fills 16 KiB in 178 ms).
  Nanos fastStep = 20 * kMilli;
  std::optional<DCB> initialState;                  // line settings the ports start with (default 9600 8N1)
  std::map<std::string, DCB> portStates;            // per port, before initialState
  DWORD queueSize = 16384;                          // receive and transmit queue of each port
  std::function<void(const std::string&)> log;      // one line per event worth telling a person
};

// Where a client finds one port.
struct Endpoint {
  std::string name;        // COM3
  std::string link;        // DIR/COM3, empty without ptys
  std::string pty;         // /dev/pts/N
  std::uint16_t tcpPort;   // 0 without RFC 2217
};

class Bridge {
 public:
  // Opens and sets up the ports, creates the ptys and listening sockets.
  // Throws std::runtime_error (a port that does not open, a folder another
  // bridge serves) or std::system_error.
  Bridge(win9x::Platform& platform, std::vector<std::string> comNames, Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves the clients until `stop` is true.
  void run(const std::atomic<bool>& stop);
  // Serves the clients until SIGINT, SIGTERM or SIGHUP (its terminal went
  // away) arrives; returns the signal. The three signals are blocked in the calling thread while it runs and taken
  // through a signalfd, so no handler and no global flag are needed. The
  // caller's other threads must block them too (block them before starting
  // threads), or the default action ends the process instead. Signals of the
  // three that arrive after the first are taken as well, so none is left
  // pending to end the caller once its mask is back; the mask comes back
  // however run() ends, an exception too.
  int runUntilSignal();
  // One round: waits up to `wait` of wall time for a client, then the clients'
  // I/O, the ports, and time moved by at most `step` towards `target` virtual
  // time. Returns true while data is in flight: held by the bridge for a port
  // or a client, in a port's queues, or moved in this round. For callers with
  // their own loop.
  bool round(Nanos target, Nanos wait, Nanos step);

  std::vector<Endpoint> endpoints() const;
  comm::CommPort& port(const std::string& name);

  struct Counters {
    std::uint64_t toPort = 0;    // bytes clients gave the COM port
    std::uint64_t fromPort = 0;  // bytes the COM port gave clients
    std::uint64_t settingsChanges = 0;
    DWORD errors = 0;            // CE_ bits seen
  };
  Counters counters(const std::string& name) const;

 private:
  struct Port;
  Port& find(const std::string& name) const;
  void open(const std::vector<std::string>& comNames);
  void log(const std::string& line) const;
  // When the machine's next event (a device event, an interrupt it could
  // take) is due; nothing when none is pending.
  std::optional<Nanos> nextEvent() const;
  // How long after `virtualNow` the machine's next event is due, at most
  // `cap`; 0 when something is due already.
  Nanos untilNextEvent(Nanos virtualNow, Nanos cap) const;
  struct Progress {
    bool moved = false;  // bytes went between clients and ports
    bool held = false;   // data waits in the bridge or in a port's queues
  };
  // round() with the target read after the wait (the clock's, in real time);
  // with a wait (0 too) poll says which clients to read, without one all are
  // read; with clockFirst the machine catches up with the target before the
  // clients' data goes in.
  Progress serve(std::optional<Nanos> wait, Nanos step, const std::function<Nanos()>& target, bool clockFirst);

  class DirLock;

  win9x::Platform& platform_;
  Options options_;
  std::unique_ptr<DirLock> dirLock_;  // before the ports: their links go first
  std::vector<std::unique_ptr<Port>> ports_;
  std::function<void()> stopCheck_;  // runUntilSignal's look at its signalfd, once per round
};

}  // namespace qx::sim::bridge
