// A measuring client for two pseudo-terminals that are joined somehow (the
// bridge's COM3/COM4 across a null-modem cable, a socat pty pair).
//
//   pty_client stream A B [--bytes N] [--seconds S] [--baud R] [--crtscts] [--window W]
//       writes a checked byte sequence into A and reads it back from B; prints
//       bytes, seconds and MB/s from the first write to the last byte read.
//   pty_client rtt A B [--count N] [--warmup N] [--baud R] [--crtscts]
//       a peer echoes everything B receives; the client writes one byte into A
//       and waits for it to come back on A, N times; prints percentiles in µs.
//   pty_client rtt A --loop ...   the same without a peer (a loopback plug).
//
// Both ends are opened raw (8N1, no echo, no processing) with the given rate,
// which is how the bridge learns the port's settings. The writer keeps at most
// --window bytes ahead of the reader, so a slow path is measured instead of
// being buffered: after --seconds the writer stops and the reader takes what
// is in flight. Every byte is checked; a mismatch, a loss or a stall of
// --stall seconds ends the run with exit status 1 and a message.
//
// Output is one line of key=value pairs for scripts, e.g.
//   mode=stream bytes=104857600 seconds=1.52 MBps=68.9
//   mode=rtt n=2000 min_us=61.2 p50_us=84.0 p90_us=101.3 p99_us=180.2 max_us=950.0
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pty_client: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

speed_t speedCode(long baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: die("unsupported rate " + std::to_string(baud));
  }
}

int openRaw(const std::string& path, long baud, bool crtscts) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) dieErrno("open " + path);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) dieErrno("tcgetattr " + path);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, speedCode(baud));
  ::cfsetospeed(&t, speedCode(baud));
  t.c_cflag |= CLOCAL | CREAD;
  if (crtscts)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) dieErrno("tcsetattr " + path);
  return fd;
}

// The byte sequence: a block of xorshift output whose length is no power of
// two, so a lost or repeated chunk of any usual size shows as a mismatch.
class Pattern {
 public:
  Pattern() : block_(kLength) {
    std::uint32_t x = 2463534242u;
    for (auto& b : block_) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x >> 11);
    }
  }
  // Copies the bytes at positions [pos, pos + n) into out.
  void fill(std::uint64_t pos, std::uint8_t* out, std::size_t n) const {
    while (n) {
      const std::size_t off = pos % kLength, k = std::min(n, kLength - off);
      std::memcpy(out, block_.data() + off, k);
      out += k, pos += k, n -= k;
    }
  }
  // Index of the first byte of `in` that differs from positions pos..., or n.
  std::size_t check(std::uint64_t pos, const std::uint8_t* in, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      const std::size_t off = (pos + done) % kLength, k = std::min(n - done, kLength - off);
      if (std::memcmp(in + done, block_.data() + off, k) != 0) {
        for (std::size_t i = 0; i < k; ++i)
          if (in[done + i] != block_[off + i]) return done + i;
      }
      done += k;
    }
    return n;
  }

 private:
  static constexpr std::size_t kLength = 1'000'003;
  std::vector<std::uint8_t> block_;
};

struct Args {
  std::string mode, a, b;
  bool loop = false, crtscts = false;
  long baud = 921600;
  std::uint64_t bytes = 64ull << 20;
  double seconds = 0;  // 0: no time limit
  std::uint64_t window = 1ull << 20;
  int count = 2000, warmup = 50;
  double stall = 20;
};

Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + s);
      return argv[++i];
    };
    if (s == "--bytes") a.bytes = std::stoull(value());
    else if (s == "--seconds") a.seconds = std::stod(value());
    else if (s == "--baud") a.baud = std::stol(value());
    else if (s == "--crtscts") a.crtscts = true;
    else if (s == "--window") a.window = std::stoull(value());
    else if (s == "--count") a.count = std::stoi(value());
    else if (s == "--warmup") a.warmup = std::stoi(value());
    else if (s == "--stall") a.stall = std::stod(value());
    else if (s == "--loop") a.loop = true;
    else if (s.starts_with("--")) die("unknown option " + s);
    else pos.push_back(s);
  }
  if (pos.empty()) die("usage: pty_client stream|rtt A [B] [options]");
  a.mode = pos[0];
  if (pos.size() > 1) a.a = pos[1];
  if (pos.size() > 2) a.b = pos[2];
  if (a.a.empty() || (a.b.empty() && !(a.mode == "rtt" && a.loop))) die("name the pseudo-terminal(s)");
  return a;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int stream(const Args& a) {
  const int out = openRaw(a.a, a.baud, a.crtscts);
  const int in = openRaw(a.b, a.baud, a.crtscts);
  // Let a bridge apply both ends' settings before data flows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::tcflush(in, TCIFLUSH);

  const Pattern pattern;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> total{~0ull};  // set when the writer stops
  const auto start = Clock::now();

  std::thread writer([&] {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t sent = 0;
    while (sent < a.bytes && !(a.seconds > 0 && secondsSince(start) >= a.seconds)) {
      // Stay within the window ahead of the reader.
      std::uint64_t got = received.load(std::memory_order_acquire);
      while (sent - got >= a.window) {
        received.wait(got, std::memory_order_acquire);
        got = received.load(std::memory_order_acquire);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), a.bytes - sent, a.window - (sent - got)}));
      pattern.fill(sent, buf.data(), n);
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(out, buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          dieErrno("write " + a.a);
        }
        off += static_cast<std::size_t>(w);
      }
      sent += n;
    }
    total.store(sent, std::memory_order_release);
  });

  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  auto lastProgress = Clock::now();
  auto end = start;
  for (;;) {
    if (got >= total.load(std::memory_order_acquire)) break;
    pollfd p{in, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) dieErrno("poll " + a.b);
    if (r <= 0) {
      if (secondsSince(lastProgress) > a.stall)
        die("stream stalled: " + std::to_string(got) + " bytes arrived, none for " + std::to_string(a.stall) + " s");
      continue;
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      dieErrno("read " + a.b);
    }
    const std::size_t bad = pattern.check(got, buf.data(), static_cast<std::size_t>(n));
    if (bad != static_cast<std::size_t>(n))
      die("byte " + std::to_string(got + bad) + " differs from what was sent");
    got += static_cast<std::uint64_t>(n);
    end = lastProgress = Clock::now();
    received.store(got, std::memory_order_release);
    received.notify_one();
  }
  writer.join();
  if (got != total) die("received " + std::to_string(got) + " bytes, sent " + std::to_string(total.load()));
  const double s = std::chrono::duration<double>(end - start).count();
  std::printf("mode=stream bytes=%llu seconds=%.4f MBps=%.3f\n", static_cast<unsigned long long>(got), s,
              static_cast<double>(got) / s / 1e6);
  return 0;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double idx = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx)), hi = static_cast<std::size_t>(std::ceil(idx));
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (idx - static_cast<double>(lo));
}

int rtt(const Args& a) {
  const int fd = openRaw(a.a, a.baud, a.crtscts);
  int peer = -1;
  if (!a.loop) peer = openRaw(a.b, a.baud, a.crtscts);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::tcflush(fd, TCIOFLUSH);
  if (peer >= 0) ::tcflush(peer, TCIOFLUSH);

  if (peer >= 0) {
    // The echo: whatever arrives goes straight back. It ends with the process.
    std::thread([peer] {
      std::uint8_t buf[4096];
      for (;;) {
        const ssize_t n = ::read(peer, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(peer, buf + off, static_cast<std::size_t>(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            return;
          }
          off += w;
        }
      }
    }).detach();
  }

  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(a.count));
  for (int i = 0; i < a.warmup + a.count; ++i) {
    const std::uint8_t sent = static_cast<std::uint8_t>(i * 37 + 11);
    const auto t0 = Clock::now();
    if (::write(fd, &sent, 1) != 1) dieErrno("write " + a.a);
    std::uint8_t back = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(a.stall * 1000));
      if (r == 0) die("round trip " + std::to_string(i) + ": nothing came back within " + std::to_string(a.stall) + " s");
      if (r < 0) {
        if (errno == EINTR) continue;
        dieErrno("poll " + a.a);
      }
      const ssize_t n = ::read(fd, &back, 1);
      if (n == 1) break;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      dieErrno("read " + a.a);
    }
    const auto t1 = Clock::now();
    if (back != sent) die("round trip " + std::to_string(i) + ": sent " + std::to_string(sent) + ", got " + std::to_string(back));
    if (i >= a.warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("mode=rtt n=%zu min_us=%.1f p10_us=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f\n", us.size(),
              us.front(), percentile(us, 10), percentile(us, 50), percentile(us, 90), percentile(us, 99), us.back());
  std::fflush(stdout);
  std::_Exit(0);  // the echo thread is still blocked in read
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  if (a.mode == "stream") return stream(a);
  if (a.mode == "rtt") return rtt(a);
  die("unknown mode " + a.mode + " (stream or rtt)");
}
