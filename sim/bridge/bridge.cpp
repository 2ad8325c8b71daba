#include "sim/bridge/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "sim/bridge/line_settings.h"
#include "sim/bridge/pty.h"
#include "sim/bridge/rfc2217.h"

namespace qx::sim::bridge {

namespace {

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Bytes waiting to move on, taken from the front.
class ByteQueue {
 public:
  void append(std::span<const std::uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t>& tail() { return data_; }  // append through push_back/insert
  std::span<const std::uint8_t> front() const { return std::span(data_).subspan(head_); }
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    } else if (head_ > (1u << 16) && head_ > data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() { consume(size()); }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

// What the bridge keeps of a client's data before it stops reading it: far
// more than any sane client writes ahead of the line. Not a few transmit
// queues' worth, which would hold writers back sooner: what the bridge leaves
// in the kernel is lost to a client that drains (which waits for nothing on a
// pty) and then flushes its output, and such clients exist.
constexpr std::size_t kMaxPending = std::size_t{64} << 20;
// Data taken from the port per read, and what the bridge holds for a pty
// client that lags before it leaves the rest in the port's receive queue
// (where the line's flow control can hold the sender off).
constexpr std::size_t kReadChunk = 4096;
// What a telnet client may have waiting in the bridge before data is no longer
// passed to it.
constexpr std::size_t kClientBacklog = 64 * 1024;
// The longest sleep between rounds of a bridge with nothing to do: how late a
// stop request is seen.
constexpr Nanos kIdleWait = 10 * kMilli;

// Waits up to this long are spun rather than slept: sleeping and waking costs
// the host a context switch each way (tens of µs on a loaded machine), more
// than such a wait. At 921600 bit/s a character takes 10.85 µs, so a busy line
// is served between characters without sleeping, and the bridge sleeps across
// receive time-outs (four characters) and idle gaps.
constexpr Nanos kSpinWait = 15 * kMicro;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The thread's timer slack while the bridge paces a line in real time: the
// default 50 µs is five character times at 921600 bit/s, and every wait for
// the machine's next event would be that much late.
class TimerSlack {
 public:
  explicit TimerSlack(bool fine) {
    if (!fine) return;
    const int was = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (was > 0 && ::prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0) == 0) previous_ = was;
  }
  ~TimerSlack() {
    if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
  }
  TimerSlack(const TimerSlack&) = delete;
  TimerSlack& operator=(const TimerSlack&) = delete;

 private:
  int previous_ = 0;
};

Fd listenOn(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  if (::listen(fd.get(), 4) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return fd;
}

PtySettings ptySettingsOf(const DCB& d) {
  PtySettings s;
  s.baud = d.BaudRate;
  s.twoStopBits = d.StopBits == TWOSTOPBITS;
  s.rtscts = outboundFlow(d) == Flow::Hardware || inboundFlow(d) == Flow::Hardware;
  s.ixon = (d.Flags & fOutX) != 0;
  s.ixoff = (d.Flags & fInX) != 0;
  s.xon = static_cast<std::uint8_t>(d.XonChar);
  s.xoff = static_cast<std::uint8_t>(d.XoffChar);
  return s;
}

std::string errorNames(DWORD ce) {
  std::string s;
  auto add = [&](DWORD bit, const char* name) {
    if (ce & bit) s += s.empty() ? name : std::string(", ") + name;
  };
  add(CE_RXOVER, "receive queue overflow");
  add(CE_OVERRUN, "overrun");
  add(CE_RXPARITY, "parity");
  add(CE_FRAME, "framing");
  add(CE_BREAK, "break");
  add(CE_TXFULL, "transmit queue full");
  return s;
}

}  // namespace

// The folder of the pty links belongs to one bridge at a time. The lock is
// the kernel's (flock), so it goes with a bridge that dies, and the file names
// the holder for whoever is refused.
class Bridge::DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir) : path_(dir / ".qxsim-bridge.lock") {
    for (;;) {
      Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!fd) throw std::system_error(errno, std::generic_category(), "lock " + path_.string());
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "flock " + path_.string());
        char pid[32] = {};
        const ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
        throw std::runtime_error(dir.string() + " is served by another bridge" +
                                 (n > 0 ? " (process " + std::string(pid, static_cast<std::size_t>(n)) + ")" : ""));
      }
      // A holder that was leaving may have removed the file after we opened
      // it: a lock on that file guards nothing, so start again.
      struct stat held{}, named{};
      if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        const std::string pid = std::to_string(::getpid());
        if (::ftruncate(fd.get(), 0) == 0) {
          const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
          (void)written;  // the lock holds without the note
        }
        fd_ = std::move(fd);
        return;
      }
    }
  }
  ~DirLock() {
    ::unlink(path_.c_str());  // while still locked, see above
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  std::filesystem::path path_;
  Fd fd_;
};

// One bridged COM port and its clients.
struct Bridge::Port final : SerialControl {
  Bridge& bridge;
  std::string name;
  std::unique_ptr<comm::CommPort> comm;
  std::unique_ptr<PseudoTerminal> pty;
  PtySettings ptySeen;
  Fd listener;
  std::uint16_t tcpPort = 0;
  Fd client;
  std::unique_ptr<Rfc2217Session> session;
  ByteQueue toPort;    // from clients, waiting for room in the transmit queue
  ByteQueue fromPort;  // from the port, waiting for a client to take it
  ByteQueue toClient;  // telnet bytes waiting for the socket
  // Line errors for the telnet client, each behind the data received before
  // it. The driver refuses reads while an error is pending, so what the
  // receive queue and fromPort held when the bridge cleared it came in before
  // the errored character, and the client must have it before the news.
  struct LineNote {
    std::uint64_t after;  // passedOn() once that data has gone on
    DWORD errors;         // CE_ bits
  };
  std::deque<LineNote> lineNotes;
  // A new rate or stop bit count from the pty. Data the client wrote before
  // the change is still in toPort, in the port's transmit queue and in the
  // UART; sent at the new settings it would reach the far end as garbage (a
  // client that switches rates after a command). So the change waits until
  // that data has left the transmitter. Changes the client makes meanwhile
  // join it; flow control is not held back, as it may be what frees the line.
  struct PendingLine {
    std::optional<DWORD> baud;
    std::optional<bool> twoStopBits;
    std::size_t ahead = 0;         // bytes at the front of toPort to go at the old settings
    Scheduler::EventId wake = 0;   // a no-op event when the transmitter is done, to end the bridge's wait
    Nanos wakeAt = 0;
  };
  std::optional<PendingLine> pendingLine;
  // When the port's transmit queue was last seen to go empty (or take data
  // straight into the UART): the transmitter is done a FIFO's time later.
  // Nothing while the queue holds data; the port has sent nothing yet until
  // txUsed.
  std::optional<Nanos> txQuietSince = Nanos{0};
  bool txUsed = false;
  Counters counters;
  DWORD errorsLogged = 0;
  struct {
    bool pty, slave, listener, client;
  } ready{};  // what this round reads: what poll found ready, or all when it did not wait

  Port(Bridge& b, std::string n) : bridge(b), name(std::move(n)) {}
  ~Port() override { dropPendingLine(); }

  void log(const std::string& line) const {
    if (bridge.options_.log) bridge.options_.log(name + ": " + line);
  }

  // --- SerialControl, for the telnet session ---
  DCB commState() override {
    DCB d{};
    d.DCBlength = sizeof d;
    comm->getCommState(d);
    return d;
  }
  bool setCommState(const DCB& dcb) override {
    const DCB was = commState();
    if (!comm->setCommState(dcb)) {
      log("refused " + describe(dcb) + " (error " + std::to_string(comm->lastError()) + ")");
      return false;
    }
    ++counters.settingsChanges;
    const DCB now = commState();
    log(describe(now) + " (from the telnet client)");
    // What the telnet client set now overrides a pty change still waiting.
    if (pendingLine) {
      if (now.BaudRate != was.BaudRate) pendingLine->baud.reset();
      if (now.StopBits != was.StopBits) pendingLine->twoStopBits.reset();
      if (!pendingLine->baud && !pendingLine->twoStopBits) dropPendingLine();
    }
    // The pty shows what the port runs with, for stty and its kind.
    if (pty) {
      pty->configure(shownOnPty());
      ptySeen = pty->settings();
    }
    return true;
  }
  bool escape(DWORD function) override { return comm->escapeCommFunction(function); }
  DWORD modemStatus() override { return comm->modemStatus(); }
  void purge(DWORD flags) override {
    comm->purgeComm(flags);
    if (flags & comm::PURGE_RXCLEAR) receivedPurged();
    if (flags & comm::PURGE_TXCLEAR) {
      toPort.clear();
      if (pendingLine) pendingLine->ahead = 0;
    }
  }

  // Whether a client's input can be taken now. A telnet client's commands
  // draw replies, so its input also waits while it does not read them.
  bool roomToPort() const { return toPort.size() < kMaxPending; }
  bool roomForReplies() const { return toClient.size() + session->output().size() < kClientBacklog; }
  // Bytes read from the port that have gone on to a client.
  std::uint64_t passedOn() const { return counters.fromPort - fromPort.size(); }
  // What was received is gone, in the port's queue and here: line errors
  // that waited for it wait no more.
  void receivedPurged() {
    fromPort.clear();
    for (auto& n : lineNotes) n.after = std::min(n.after, passedOn());
  }
  // The pty is written only while no telnet client takes the port's data.
  bool writesPty() const { return pty && !client && !fromPort.empty(); }

  // --- the pty ---
  void readPty() {
    if (!pty) return;
    std::uint8_t status = 0;
    while (roomToPort() && pty->read(toPort.tail(), status)) {
    }
    // Without room for data a settings change or an input flush is still
    // taken: it may be what frees a line that holds the data up.
    if (!roomToPort()) pty->readStatus(status);
    if (status) ptyStatus(status);
  }

  void ptyStatus(std::uint8_t status) {
    if (status & (kPktIoctl | kPktDoStop | kPktNoStop)) ptySettingsChanged();
    if (status & kPktFlushRead) {
      // The client threw its input away, as tcflush(TCIFLUSH) on a real port
      // discards what was received and not yet read.
      comm->purgeComm(comm::PURGE_RXCLEAR);
      receivedPurged();
    }
    // kPktFlushWrite is ignored on purpose: the data was read already, and a
    // client that drained before flushing must not lose it (see pty.h).
  }

  void ptySettingsChanged() {
    const PtySettings now = pty->settings();
    const PtySettings was = ptySeen;
    if (now == was) {
      pty->keepExtproc();
      return;
    }
    // Only what the client changed; the pty cannot speak of the rest. Rate
    // and stop bits wait for the data written ahead of them (see PendingLine).
    auto line = [&]() -> PendingLine& {
      if (!pendingLine) {
        pendingLine.emplace();
        pendingLine->ahead = toPort.size();
      }
      return *pendingLine;
    };
    if (now.baud != was.baud && now.baud != 0) line().baud = now.baud;
    if (now.twoStopBits != was.twoStopBits) line().twoStopBits = now.twoStopBits;
    DCB d = commState();
    const bool flowChanged = now.rtscts != was.rtscts || now.ixon != was.ixon || now.ixoff != was.ixoff ||
                             now.xon != was.xon || now.xoff != was.xoff;
    if (now.rtscts != was.rtscts) {
      setFlag(d, fOutxCtsFlow, now.rtscts);
      setInboundFlow(d, now.rtscts ? Flow::Hardware : (d.Flags & fInX) ? Flow::XonXoff : Flow::None);
    }
    if (now.ixon != was.ixon) setFlag(d, fOutX, now.ixon);
    if (now.ixoff != was.ixoff) setFlag(d, fInX, now.ixoff);
    if (now.xon != was.xon) d.XonChar = static_cast<char>(now.xon);
    if (now.xoff != was.xoff) d.XoffChar = static_cast<char>(now.xoff);
    // A line change that need not wait goes with the flow control, in one.
    const bool lineNow = pendingLine && transmitterDone();
    if (lineNow) takePendingLine(d);
    bool applied = true;
    if (flowChanged || lineNow) applied = applyFromPty(d);
    pty->keepExtproc();
    // What was taken, not what the pty holds by now: a change the client
    // made while the port took these settings is then still seen as one.
    // A refusal put the port's settings on the pty, and those are what it shows.
    ptySeen = applied ? now : pty->settings();
    settlePendingLine();
  }

  // Settings from the pty to the port; a refusal shows the client what stays
  // in force. True when the port took them.
  bool applyFromPty(const DCB& d) {
    if (comm->setCommState(d)) {
      ++counters.settingsChanges;
      if (session) session->settingsChanged();
      log(describe(commState()) + " (from the pty)");
      return true;
    }
    log("refused " + describe(d) + " from the pty (error " + std::to_string(comm->lastError()) + ")");
    pty->configure(shownOnPty());
    return false;
  }

  // What the pty should show: the port's settings and a line change that
  // waits to be applied.
  PtySettings shownOnPty() const {
    DCB d{};
    d.DCBlength = sizeof d;
    comm->getCommState(d);
    PtySettings s = ptySettingsOf(d);
    if (pendingLine && pendingLine->baud) s.baud = *pendingLine->baud;
    if (pendingLine && pendingLine->twoStopBits) s.twoStopBits = *pendingLine->twoStopBits;
    return s;
  }

  // The waiting line change written into `d`; it waits no more.
  void takePendingLine(DCB& d) {
    if (pendingLine->baud) d.BaudRate = *pendingLine->baud;
    if (pendingLine->twoStopBits) d.StopBits = *pendingLine->twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
    dropPendingLine();
  }

  void dropPendingLine() {
    if (pendingLine && pendingLine->wake) bridge.platform_.scheduler().cancel(pendingLine->wake);
    pendingLine.reset();
  }

  // How long the UART may still be sending once the transmit queue is empty:
  // its transmit FIFO full and a character in the shift register, at the
  // settings in force. The comm API has no way to ask whether the transmitter
  // is empty (EV_TXEMPTY comes when the FIFO falls below its trigger level,
  // not when it is empty), so the bridge waits for the worst case.
  static Nanos transmitterDrainTime(const DCB& d) {
    constexpr Nanos kUartFifo = 64;  // characters the UART's transmit FIFO holds
    const Nanos bits = 1 + d.ByteSize + (d.Parity != NOPARITY ? 1 : 0) + (d.StopBits == ONESTOPBIT ? 1 : 2);
    return d.BaudRate == 0 ? 0 : (kUartFifo + 1) * bits * kSecond / d.BaudRate;
  }

  // When the data ahead of a waiting line change will have left the UART;
  // nothing while some of it is still in toPort or the transmit queue.
  std::optional<Nanos> transmitterDoneAt() {
    if (!pendingLine || pendingLine->ahead != 0 || comm->handle()->QOutCount != 0 || !txQuietSince) return std::nullopt;
    if (!txUsed) return bridge.platform_.now();
    return *txQuietSince + transmitterDrainTime(commState());
  }
  bool transmitterDone() {
    const auto at = transmitterDoneAt();
    return at && *at <= bridge.platform_.now();
  }

  // Applies a waiting line change once the data ahead of it has gone, or
  // makes sure the bridge wakes when it will have.
  void settlePendingLine() {
    if (!pendingLine) return;
    const auto at = transmitterDoneAt();
    if (!at) return;
    auto& sched = bridge.platform_.scheduler();
    if (*at > bridge.platform_.now()) {
      if (!sched.pending(pendingLine->wake) || pendingLine->wakeAt != *at) {
        sched.cancel(pendingLine->wake);
        pendingLine->wake = sched.at(*at, [] {});
        pendingLine->wakeAt = *at;
      }
      return;
    }
    DCB d = commState();
    takePendingLine(d);
    if (!applyFromPty(d)) ptySeen = pty->settings();
  }

  // A client hung the slave up: take it again and put the port's settings
  // back, EXTPROC among them, so the next changes are heard and the bridge's
  // own writes are not echoed back to it.
  void checkHangup() {
    if (!pty || !pty->hungUp()) return;
    try {
      pty->reopenSlave();
    } catch (const std::system_error& e) {
      log(std::string("pty hung up by a client and not reopened: ") + e.what());
      return;
    }
    pty->configure(shownOnPty());
    ptySeen = pty->settings();
    log("pty hung up by a client; settings put back");
  }

  // --- the telnet client ---
  void acceptClient() {
    if (!listener) return;
    for (;;) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      if (client) {
        log("refused a second telnet client");
        continue;  // closed by Fd
      }
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      client = std::move(fd);
      session = std::make_unique<Rfc2217Session>(*this, "qxsim " + name);
      session->start();
      log("telnet client connected");
    }
  }

  void dropClient(const char* why) {
    client.reset();
    session.reset();
    toClient.clear();
    lineNotes.clear();
    // A client that left a break on or a line down would jam the port for the
    // next one: back to what the settings say.
    const DCB d = commState();
    comm->escapeCommFunction(comm::CLRBREAK);
    if (dtrControl(d) != DTR_CONTROL_HANDSHAKE)
      comm->escapeCommFunction(dtrControl(d) == DTR_CONTROL_ENABLE ? comm::SETDTR : comm::CLRDTR);
    if (rtsControl(d) == RTS_CONTROL_ENABLE || rtsControl(d) == RTS_CONTROL_DISABLE)
      comm->escapeCommFunction(rtsControl(d) == RTS_CONTROL_ENABLE ? comm::SETRTS : comm::CLRRTS);
    log(std::string("telnet client gone (") + why + ")");
  }

  void readClient() {
    if (!client) return;
    std::uint8_t buf[4096];
    while (client && roomToPort() && roomForReplies()) {
      const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n == 0) return dropClient("closed");
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dropClient("read error");
        return;
      }
      session->receive(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), toPort.tail());
      if (!session->output().empty()) writeClient();  // replies leave as they come
    }
  }

  void writeClient() {
    if (!client) return;
    auto& out = session->output();
    if (!out.empty()) {
      toClient.append(out);
      out.clear();
    }
    while (!toClient.empty()) {
      const auto f = toClient.front();
      const ssize_t n = ::send(client.get(), f.data(), f.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dropClient("write error");
        return;
      }
      toClient.consume(static_cast<std::size_t>(n));
    }
  }

  // --- the COM port ---
  void moveData() {
    // Data behind a waiting line change stays until the change is applied.
    const auto out = pendingLine ? toPort.front().first(pendingLine->ahead) : toPort.front();
    DWORD n = 0;
    if (!out.empty()) {
      n = comm->writeNow(out);
      toPort.consume(n);
      counters.toPort += n;
      if (pendingLine) pendingLine->ahead -= n;
      txUsed = txUsed || n != 0;
    }
    if (comm->handle()->QOutCount != 0)
      txQuietSince.reset();
    else if (n != 0 || !txQuietSince)
      txQuietSince = bridge.platform_.now();
    settlePendingLine();
    // What the receive queue holds, unless the client lags. An empty queue
    // without a pending error has nothing to give, and asking the driver
    // would cost a call.
    while (fromPort.size() < kReadChunk && (comm->handle()->QInCount != 0 || comm->handle()->dwCommError != 0)) {
      std::uint8_t buf[kReadChunk];
      const DWORD n = comm->readNow(buf);
      fromPort.append(std::span<const std::uint8_t>(buf, n));
      counters.fromPort += n;
      if (comm->readFailed()) {
        // A line error holds reads until it is cleared, as ClearCommError does.
        const DWORD ce = comm->clearCommError();
        counters.errors |= ce;
        if (session) noteLineErrors(ce);
        if (ce & ~errorsLogged) log("line errors: " + errorNames(ce & ~errorsLogged));
        errorsLogged |= ce;
      }
      if (n < kReadChunk) break;
    }
    if (session) session->pollModem(roomForReplies());
    deliver();
  }

  // A line error for the telnet client, behind what the port holds now. A
  // client over its backlog gets one note for all: the errors ORed, told
  // after the data of the last (later rather than before its data), so a
  // client that does not read while errors keep coming costs no more memory.
  void noteLineErrors(DWORD ce) {
    const std::uint64_t after = counters.fromPort + comm->handle()->QInCount;
    if (!lineNotes.empty() && (lineNotes.back().after >= after || !roomForReplies())) {
      lineNotes.back().errors |= ce;
      lineNotes.back().after = std::max(lineNotes.back().after, after);
      return;
    }
    lineNotes.push_back({after, ce});
  }

  // Data held here or in the port's queues.
  bool holdsData() const {
    const PortData* d = comm->handle();
    return !toPort.empty() || !fromPort.empty() || !toClient.empty() || d->QInCount != 0 || d->QOutCount != 0 ||
           pendingLine;
  }

  void deliver() {
    if (client) {
      // Data up to the next line error, then the error; an error whose data
      // has gone is told even to a client that holds data back.
      while (roomForReplies()) {
        if (!lineNotes.empty() && lineNotes.front().after <= passedOn()) {
          session->lineErrors(lineNotes.front().errors);
          lineNotes.pop_front();
          continue;
        }
        if (session->suspended() || fromPort.empty()) return;
        std::size_t n = fromPort.size();
        if (!lineNotes.empty()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, lineNotes.front().after - passedOn()));
        session->send(fromPort.front().first(n));
        fromPort.consume(n);
      }
    } else if (pty && !fromPort.empty()) {
      fromPort.consume(pty->write(fromPort.front()));
    }
  }
};

Bridge::Bridge(win9x::Platform& platform, std::vector<std::string> comNames, Options options)
    : platform_(platform), options_(std::move(options)) {
  win9x::CurrentPlatform use(platform_);
  try {
    open(comNames);
  } catch (...) {
    ports_.clear();  // closes what did open, while the platform is still current
    dirLock_.reset();
    throw;
  }
}

void Bridge::open(const std::vector<std::string>& comNames) {
  if (options_.dir) {
    std::filesystem::create_directories(*options_.dir);
    dirLock_ = std::make_unique<DirLock>(*options_.dir);
  }
  const DCB initial = options_.initialState.value_or(defaultLineSettings());
  for (std::size_t i = 0; i < comNames.size(); ++i) {
    auto p = std::make_unique<Port>(*this, comNames[i]);
    LONG error = 0;
    p->comm = comm::CommPort::open(platform_, p->name, &error);
    if (!p->comm) throw std::runtime_error(p->name + ": the port does not open (error " + std::to_string(error) + ")");
    if (!p->comm->setupComm(options_.queueSize, options_.queueSize))
      throw std::runtime_error(p->name + ": SetupComm refused (error " + std::to_string(p->comm->lastError()) + ")");
    const auto own = options_.portStates.find(p->name);
    const DCB& start = own != options_.portStates.end() ? own->second : initial;
    if (!p->comm->setCommState(start))
      throw std::runtime_error(p->name + ": " + describe(start) + " refused (error " +
                               std::to_string(p->comm->lastError()) + ")");
    if (options_.dir) {
      p->pty = std::make_unique<PseudoTerminal>(*options_.dir / p->name);
      p->pty->configure(ptySettingsOf(p->commState()));
      p->ptySeen = p->pty->settings();
    }
    if (options_.rfc2217BasePort) {
      p->tcpPort = static_cast<std::uint16_t>(*options_.rfc2217BasePort + i);
      p->listener = listenOn(p->tcpPort);
    }
    std::string where;
    if (p->pty) where += p->pty->link().string() + " -> " + p->pty->slavePath();
    if (p->tcpPort) where += (where.empty() ? "" : ", ") + std::string("rfc2217://127.0.0.1:") + std::to_string(p->tcpPort);
    p->log(where + ", " + describe(p->commState()));
    ports_.push_back(std::move(p));
  }
}

Bridge::~Bridge() {
  win9x::CurrentPlatform use(platform_);
  ports_.clear();  // closes the ports through the comm API
  dirLock_.reset();
}

Bridge::Port& Bridge::find(const std::string& name) const {
  for (auto& p : ports_)
    if (p->name == name) return *p;
  throw std::out_of_range("the bridge has no port " + name);
}

comm::CommPort& Bridge::port(const std::string& name) { return *find(name).comm; }

Bridge::Counters Bridge::counters(const std::string& name) const { return find(name).counters; }

std::vector<Endpoint> Bridge::endpoints() const {
  std::vector<Endpoint> out;
  for (auto& p : ports_)
    out.push_back({p->name, p->pty ? p->pty->link().string() : "", p->pty ? p->pty->slavePath() : "", p->tcpPort});
  return out;
}

bool Bridge::round(Nanos target, Nanos wait, Nanos step) {
  const Progress p = serve(wait > 0 ? std::optional(wait) : std::nullopt, step, [target] { return target; }, false);
  return p.moved || p.held;
}

Bridge::Progress Bridge::serve(std::optional<Nanos> wait, Nanos step, const std::function<Nanos()>& target,
                               bool clockFirst) {
  // Without a wait every client is read without asking poll first (the
  // descriptors are non-blocking). After a poll only what it found ready is
  // read: in real time a round trip of one byte takes some ten rounds, and a
  // read of each idle pty in each would cost more than the rest; at the fast
  // pace too, a poll that does not wait is one system call where reading
  // every pty and asking every slave for a hang-up are two per port.
  for (auto& p : ports_) p->ready = {true, true, true, true};
  if (wait) {
    std::vector<pollfd> fds;
    std::vector<bool*> readyOf;
    for (auto& p : ports_) {
      p->ready = {false, false, false, false};
      // A packet-mode master reports the slave's settings changes as POLLPRI,
      // and those are always taken. Otherwise only what this round can act
      // on: a descriptor that is ready for something the round would not do
      // wakes every poll at once.
      if (p->pty) {
        const short in = p->roomToPort() ? POLLIN | POLLPRI : POLLPRI;
        fds.push_back({p->pty->master(), static_cast<short>(in | (p->writesPty() ? POLLOUT : 0)), 0});
        readyOf.push_back(&p->ready.pty);
        // The slave the bridge holds reports only a hang-up.
        fds.push_back({p->pty->slave(), 0, 0});
        readyOf.push_back(&p->ready.slave);
      }
      if (p->listener) {
        fds.push_back({p->listener.get(), POLLIN, 0});
        readyOf.push_back(&p->ready.listener);
      }
      if (p->client) {
        const short in = p->roomToPort() && p->roomForReplies() ? POLLIN : 0;
        fds.push_back({p->client.get(), static_cast<short>(in | (p->toClient.empty() ? 0 : POLLOUT)), 0});
        readyOf.push_back(&p->ready.client);
      }
    }
    const timespec ts{static_cast<time_t>(*wait / kSecond), static_cast<long>(*wait % kSecond)};
    ::ppoll(fds.data(), fds.size(), &ts, nullptr);  // EINTR (a signal to stop) just ends the wait
    for (std::size_t i = 0; i < fds.size(); ++i)
      *readyOf[i] = (fds[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
  }

  // In real time, the wall time that passed during the wait passes in the
  // machine before the clients' data enters it, so that data starts on its
  // way when it arrived and not when the previous round ended. After a full
  // wait nothing in the machine comes due on the way, so that is one step;
  // after a shortened one (a client, a late wake) at most `step`, so clients
  // are served while the machine catches up.
  if (clockFirst) {
    const Nanos clock = target();
    const auto due = nextEvent();
    const Nanos now = !due || *due >= clock ? clock : std::min(clock, platform_.now() + step);
    if (now > platform_.now()) platform_.advanceTo(now);
  }
  std::uint64_t before = 0;
  for (auto& p : ports_) {
    before += p->counters.toPort + p->counters.fromPort;
    if (p->ready.listener) p->acceptClient();
    if (p->ready.slave) p->checkHangup();
    if (p->ready.pty) p->readPty();
    if (p->ready.client) p->readClient();
    p->moveData();
  }
  const Nanos next = std::min(target(), platform_.now() + step);
  if (next > platform_.now()) platform_.advanceTo(next);
  std::uint64_t after = 0;
  Progress progress;
  for (auto& p : ports_) {
    p->moveData();
    p->writeClient();
    after += p->counters.toPort + p->counters.fromPort;
    progress.held = progress.held || p->holdsData();
  }
  progress.moved = after != before;
  return progress;
}

std::optional<Nanos> Bridge::nextEvent() const {
  std::optional<Nanos> next = platform_.scheduler().nextDue();
  if (platform_.cpu().interruptsEnabled())
    if (const auto irq = platform_.vpicd().nextDue(); irq && (!next || *irq < *next)) next = irq;
  return next;
}

Nanos Bridge::untilNextEvent(Nanos virtualNow, Nanos cap) const {
  const auto next = nextEvent();
  if (!next) return cap;
  const Nanos at = std::max(*next, platform_.now());
  return at <= virtualNow ? 0 : std::min(at - virtualNow, cap);
}

int Bridge::runUntilSignal() {
  sigset_t wanted, previous;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &wanted, &previous);
  Fd sfd(::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sfd) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw std::system_error(errno, std::generic_category(), "signalfd");
  }
  std::atomic<bool> stop{false};
  int signal = 0;
  {
    // However run() ends (it may throw: a pty that fails, a log that does),
    // the check goes with the locals it reads, and the caller gets its mask
    // back. Signals of the set that came after the first would be pending
    // then, and unless the caller blocks them too, the default action would
    // end the process the moment the mask is restored: the signalfd takes
    // them all first.
    struct Restore {
      Bridge& bridge;
      const Fd& sfd;
      const sigset_t& previous;
      ~Restore() {
        bridge.stopCheck_ = nullptr;
        signalfd_siginfo info{};
        while (::read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      }
    } restore{*this, sfd, previous};
    stopCheck_ = [&] {
      signalfd_siginfo info{};
      if (::read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signal = static_cast<int>(info.ssi_signo);
        stop = true;
      }
    };
    run(stop);
  }
  if (signal) log("stopped by signal " + std::to_string(signal));
  return signal;
}

void Bridge::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void Bridge::run(const std::atomic<bool>& stop) {
  win9x::CurrentPlatform use(platform_);
  using Clock = std::chrono::steady_clock;
  using Pace = Options::Pace;
  const TimerSlack slack(options_.pace != Pace::Steps);
  // The wall-clock moment that virtual time virt0 stands for.
  auto wall0 = Clock::now();
  Nanos virt0 = platform_.now();
  const auto clock = [&] {
    return virt0 + static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall0).count());
  };
  // Fast: data held that has not moved for this long in virtual time waits
  // for something outside the bridge (a client that does not read, a line
  // held by flow control); the machine then goes at the clock's pace instead
  // of spinning. A second is a character at the slowest rates.
  constexpr Nanos kStalled = kSecond;
  bool inFlight = false;
  Nanos lastMove = 0;
  for (;;) {
    if (stopCheck_) stopCheck_();
    if (stop.load(std::memory_order_relaxed)) break;
    if (options_.pace == Pace::Steps) {
      round(platform_.now() + options_.maxStep, 0, options_.maxStep);
      continue;
    }
    if (options_.pace == Pace::Fast && inFlight) {
      const Progress p = serve(Nanos{0}, options_.fastStep, [this] { return platform_.now() + options_.fastStep; }, false);
      if (p.moved) lastMove = platform_.now();
      inFlight = p.moved || (p.held && platform_.now() - lastMove < kStalled);
      // From here the wall clock leads again, should the data be delivered.
      wall0 = Clock::now();
      virt0 = platform_.now();
      continue;
    }
    // Behind the clock: no waiting until caught up. Otherwise sleep until the
    // machine's next event is due or a client has something; a short wait is
    // spun instead.
    const Nanos target = clock();
    Nanos wait = target > platform_.now() + options_.maxStep ? 0 : untilNextEvent(target, kIdleWait);
    if (wait > 0 && wait <= kSpinWait) {
      const auto until = Clock::now() + std::chrono::nanoseconds(wait);
      while (Clock::now() < until) spinPause();
      wait = 0;
    }
    const Progress p = serve(wait, options_.maxStep, clock, true);
    if (p.moved) lastMove = platform_.now();
    inFlight = p.moved;
  }
  // What clients did before the stop (a settings change whose call has
  // returned) still reaches the ports.
  round(platform_.now(), 0, 0);
}

}  // namespace qx::sim::bridge
