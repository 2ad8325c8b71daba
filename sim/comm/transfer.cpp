#include "sim/comm/transfer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace qx::sim::comm {

namespace {
// The bytes of w, lowest first.
void storeWord(std::uint8_t* out, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &w, sizeof w);
  } else {
    for (int k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
}
}  // namespace

std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Sequence::Sequence(std::uint64_t seed, Alphabet alphabet) : seed_(seed) {
  // Allowed values under the mask, minus the reserved bytes; raw bytes map onto them.
  std::vector<std::uint8_t> allowed;
  for (int v = 0; v <= alphabet.mask; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    if ((b & alphabet.mask) != b) continue;
    if (std::find(alphabet.reserved.begin(), alphabet.reserved.end(), b) != alphabet.reserved.end()) continue;
    allowed.push_back(b);
  }
  if (allowed.empty()) allowed.push_back(0);
  for (int v = 0; v < 256; ++v) map_[v] = allowed[v % allowed.size()];
  identity_ = allowed.size() == 256;
}

std::uint8_t Sequence::at(std::uint64_t index) const {
  return map_[Mix(seed_ ^ (index / 8) * 0x100000001B3ull) >> (8 * (index % 8)) & 0xFF];
}

void Sequence::fill(std::uint64_t from, std::uint8_t* out, std::size_t n) const {
  std::uint64_t index = from;
  const std::uint64_t end = from + n;
  while (index < end) {
    const std::uint64_t word = Mix(seed_ ^ (index / 8) * 0x100000001B3ull);
    const std::uint64_t blockEnd = std::min(end, (index / 8 + 1) * 8);
    if (identity_ && index % 8 == 0 && blockEnd == index + 8) {
      // Every byte value allowed: the word's bytes, lowest first, are the
      // eight positions, and whole words follow until the last one.
      storeWord(out, word);
      out += 8;
      index += 8;
      for (; index + 8 <= end; index += 8, out += 8) storeWord(out, Mix(seed_ ^ (index / 8) * 0x100000001B3ull));
      continue;
    }
    for (; index < blockEnd; ++index) *out++ = map_[word >> (8 * (index % 8)) & 0xFF];
  }
}

void CountErrors(std::array<std::uint64_t, 16>& counts, DWORD ce) {
  for (unsigned bit = 0; bit < counts.size(); ++bit)
    if (ce & (1u << bit)) ++counts[bit];
}

void Verifier::allowDiscard(std::uint64_t from, std::uint64_t to, std::uint64_t budget) {
  to = std::min(to, total_);
  if (from < to && budget > 0) windows_.push_back({from, to, budget});
}

void Verifier::feed(const std::uint8_t* data, std::size_t n) {
  buf_.insert(buf_.end(), data, data + n);
  align(false);
}

void Verifier::finish(std::uint64_t written, bool cut) {
  align(true);
  // Nothing arrives at a position that was never written, so the received
  // bytes never reach past `written`.
  const std::uint64_t sent = std::clamp(written, next_, total_);
  if (cut)
    inFlight += sent - next_;
  else
    missing(next_, sent);
  unsent += total_ - sent;
  next_ = total_;
}

// Whether the received bytes from `at` on fit the sequence from `pos` on, as
// far as a decision needs (kConfirm bytes, or what is left of either).
bool Verifier::fits(std::size_t at, std::uint64_t pos, bool final) const {
  const std::size_t have = buf_.size() - at;
  const std::uint64_t left = total_ - pos;
  const std::uint64_t n = std::min<std::uint64_t>({kConfirm, have, left});
  if (n == 0) return final && left == 0 && have == 0;
  if (n < kConfirm && n < left && !final) return false;
  for (std::uint64_t k = 0; k < n; ++k)
    if (buf_[at + k] != seq_.at(pos + k)) return false;
  return true;
}

// The length of a stretch thrown away inside a purge window that the bytes at
// the head fit behind; 0 when there is none.
std::uint64_t Verifier::windowGap(bool final) const {
  std::uint64_t windowEnd = 0;
  for (const auto& w : windows_)
    if (w.from <= next_ && next_ < w.to) windowEnd = std::max(windowEnd, w.to);
  for (std::uint64_t j = 1; windowEnd && next_ + j <= windowEnd && next_ + j < total_; ++j)
    if (buf_[head_] == seq_.at(next_ + j) && fits(head_, next_ + j, final)) return j;
  return 0;
}

// Inside purge windows: a stretch thrown away, fewer than kConfirm bytes that
// fit, and a second stretch thrown away after which the bytes fit for a full
// confirmation. Takes them all when found.
bool Verifier::windowRunBetweenGaps(bool final) {
  auto windowEndAt = [&](std::uint64_t pos) {
    std::uint64_t end = 0;
    for (const auto& w : windows_)
      if (w.from <= pos && pos < w.to) end = std::max(end, w.to);
    return end;
  };
  const std::uint64_t firstEnd = windowEndAt(next_);
  for (std::uint64_t j1 = 1; firstEnd && next_ + j1 < firstEnd && next_ + j1 < total_; ++j1) {
    if (buf_[head_] != seq_.at(next_ + j1)) continue;
    std::size_t k = 0;
    while (head_ + k < buf_.size() && next_ + j1 + k < total_ && k < kConfirm &&
           buf_[head_ + k] == seq_.at(next_ + j1 + k))
      ++k;
    if (k == 0 || k >= kConfirm || head_ + k >= buf_.size()) continue;
    const std::uint64_t p = next_ + j1 + k;
    const std::uint64_t secondEnd = windowEndAt(p);
    for (std::uint64_t j2 = 1; secondEnd && p + j2 <= secondEnd && p + j2 < total_; ++j2)
      if (buf_[head_ + k] == seq_.at(p + j2) && fits(head_ + k, p + j2, final)) {
        missing(next_, next_ + j1);
        matched += k;
        head_ += k;
        missing(p, p + j2);
        next_ = p + j2;
        return true;
      }
  }
  return false;
}

bool Verifier::inWindow(std::uint64_t pos) const {
  return std::any_of(windows_.begin(), windows_.end(), [&](const Window& w) { return w.from <= pos && pos < w.to; });
}

// Positions [from, to) never arrived: discarded where a purge window covers
// them (and has budget left), lost elsewhere.
void Verifier::missing(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t p = from; p < to;) {
    // An exact window covers a run at once.
    std::uint64_t exactEnd = 0;
    for (const auto& w : windows_)
      if (w.budget == ~std::uint64_t{0} && w.from <= p && p < w.to) exactEnd = std::max(exactEnd, w.to);
    if (exactEnd) {
      const std::uint64_t end = std::min(exactEnd, to);
      discarded += end - p;
      p = end;
      continue;
    }
    Window* budgeted = nullptr;
    for (auto& w : windows_)
      if (w.budget != ~std::uint64_t{0} && w.budget > 0 && w.from <= p && p < w.to) budgeted = &w;
    if (budgeted) {
      --budgeted->budget;
      ++discarded;
      ++p;
      continue;
    }
    // Lost up to where the next window starts: a stream cut short by the time
    // limit can leave billions of positions, taken here at once.
    std::uint64_t end = to;
    for (const auto& w : windows_)
      if (w.from > p && w.from < end) end = w.from;
    fault(p);
    lost += end - p;
    p = end;
  }
  std::erase_if(windows_, [&](const Window& w) { return w.to <= to || w.budget == 0; });
}

void Verifier::align(bool final) {
  while (head_ < buf_.size()) {
    // The common case: the bytes fit where they are expected. Inside a purge
    // window a byte that follows a thrown-away stretch may equal the expected
    // one by chance (one in 32 on a 5-bit line), which would shift the gap out
    // of the window; there a match counts only when what follows agrees.
    bool waiting = false;
    // Outside purge windows a run of matches is taken a block at a time.
    while (windows_.empty()) {
      std::uint8_t expected[64];
      const std::size_t k = std::min<std::uint64_t>({sizeof expected, buf_.size() - head_, total_ - next_});
      if (k == 0) break;
      seq_.fill(next_, expected, k);
      // Nearly every block matches whole: one memcmp says so; only a block
      // with a difference is searched for it byte by byte.
      const std::uint8_t* got = buf_.data() + head_;
      const std::size_t m = std::memcmp(expected, got, k) == 0
                                ? k
                                : static_cast<std::size_t>(std::mismatch(expected, expected + k, got).first - expected);
      matched += m, next_ += m, head_ += m;
      if (m < k) break;
    }
    while (head_ < buf_.size() && next_ < total_ && buf_[head_] == seq_.at(next_)) {
      if (!windows_.empty() && inWindow(next_) && !fits(head_, next_, final)) {
        if (!final && buf_.size() - head_ < kDecide) {
          waiting = true;
          break;
        }
        if (const std::uint64_t j = windowGap(final)) {
          missing(next_, next_ + j);
          next_ += j;
          continue;
        }
        // A true match with a fault or a gap close behind it.
      }
      ++matched, ++next_, ++head_;
    }
    if (waiting || head_ == buf_.size()) break;
    if (next_ >= total_) {
      // More than was sent.
      fault(total_);
      corrupted += buf_.size() - head_;
      head_ = buf_.size();
      break;
    }
    // A difference: decide once enough of what follows has arrived.
    if (!final && buf_.size() - head_ < kDecide) break;
    // Inside a purge window the missing stretch may be as long as the window.
    if (const std::uint64_t j = windowGap(final)) {
      missing(next_, next_ + j);
      next_ += j;
      continue;
    }
    bool decided = false;
    // One byte changed on the way.
    if (fits(head_ + 1, next_ + 1, final)) {
      fault(next_);
      ++corrupted, ++next_, ++head_;
      continue;
    }
    // Bytes that never arrived.
    for (std::uint64_t j = 1; j <= kMaxGap && next_ + j < total_; ++j)
      if (buf_[head_] == seq_.at(next_ + j) && fits(head_, next_ + j, final)) {
        missing(next_, next_ + j);
        next_ += j;
        decided = true;
        break;
      }
    if (decided) continue;
    // Stray bytes that were never sent.
    for (std::size_t i = 1; i <= kMaxStray && head_ + i < buf_.size(); ++i)
      if (fits(head_ + i, next_, final)) {
        fault(next_);
        corrupted += i;
        head_ += i;
        decided = true;
        break;
      }
    if (decided) continue;
    // Two purges close together: a run shorter than a confirmation between
    // two thrown-away stretches.
    if (windowRunBetweenGaps(final)) continue;
    // Nothing fits: a wrong byte in place of the expected one.
    fault(next_);
    ++corrupted, ++next_, ++head_;
  }
  std::erase_if(windows_, [&](const Window& w) { return w.to <= next_; });
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

Stream::Stream(std::string label, CommPort& from, CommPort& to, StreamSpec plan)
    : label_(std::move(label)), from_(from), to_(to), spec_(std::move(plan)), seq_(spec_.seed, spec_.alphabet),
      verifier_(seq_, spec_.bytes) {
  scratch_.resize(spec_.readChunk);
  out_.resize(spec_.writeChunk);
}

void Stream::start(win9x::Platform& platform) {
  stats_.started = platform.now();
  budget_ = spec_.readIntervalMs ? spec_.readChunk : ~std::uint64_t{0};
  if (spec_.readIntervalMs) scheduleTick(platform);
}

void Stream::scheduleTick(win9x::Platform& platform) {
  std::weak_ptr<bool> alive = alive_;
  platform.scheduler().after(Nanos{spec_.readIntervalMs} * kMilli, [this, alive, &platform] {
    if (alive.expired() || done()) return;
    budget_ = spec_.readChunk;
    readDue = true;
    platform.wake();
    scheduleTick(platform);
  });
}

void Stream::sync() {
  stats_.verified = verifier_.matched;
  stats_.mismatches = verifier_.corrupted;
  stats_.lost = verifier_.lost;
  stats_.discarded = verifier_.discarded;
  stats_.inFlight = verifier_.inFlight;
  stats_.unsent = verifier_.unsent;
  stats_.firstMismatch = verifier_.firstFault;
}

const std::uint8_t* Stream::offer(std::uint32_t n) {
  const std::uint64_t from = stats_.written;
  std::size_t kept = 0;
  if (from >= outFrom_ && from < outFrom_ + outLength_) {
    kept = std::min<std::size_t>(outFrom_ + outLength_ - from, n);
    std::memmove(out_.data(), out_.data() + (from - outFrom_), kept);
  }
  if (kept < n) seq_.fill(from + kept, out_.data() + kept, n - kept);
  outFrom_ = from;
  outLength_ = n;
  return out_.data();
}

std::uint32_t Stream::nextMessage() {
  if (!spec_.writeChunkMin || spec_.writeChunkMin >= spec_.writeChunk) return spec_.writeChunk;
  const std::uint64_t r = Mix(spec_.seed * 0x9E3779B97F4A7C15ull + ++messages_);
  return spec_.writeChunkMin + static_cast<std::uint32_t>(r % (spec_.writeChunk - spec_.writeChunkMin + 1));
}

void Stream::purgeSent() {
  // What the queue holds now is the newest data; the driver throws away at
  // most that much (the transmitter may take some of it first).
  const DWORD queued = from_.handle()->QOutCount;
  from_.purgeComm(PURGE_TXCLEAR);
  verifier_.allowDiscard(stats_.written - std::min<std::uint64_t>(queued, stats_.written), stats_.written);
}

void Stream::purgeReceived(const std::function<std::uint64_t()>& arrivedDuring) {
  // The receive queue holds the oldest data not read, but not necessarily
  // consecutive positions (an earlier transmit purge may have left a gap in
  // it): what the purge throws away lies somewhere between the next position
  // expected and the last one written, and is at most what the queue held,
  // what arrived while the call waited for the interrupt handling it let in,
  // and a FIFO's worth and a character or two on the wire.
  constexpr std::uint64_t kInFlight = 64 + 8;
  const DWORD queued = to_.handle()->QInCount;
  to_.purgeComm(PURGE_RXCLEAR);
  const std::uint64_t arrived = arrivedDuring ? arrivedDuring() : 0;
  verifier_.allowDiscard(verifier_.position(), stats_.written, queued + arrived + kInFlight);
}

void Stream::finish(bool cut) {
  verifier_.finish(stats_.written, cut);
  sync();
}

bool Stream::pump(win9x::Platform& platform) {
  bool moved = false;
  if (writeDue && !writerHeld && stats_.written < spec_.bytes) {
    writeDue = false;
    for (;;) {
      if (messageLeft_ == 0) messageLeft_ = nextMessage();
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(messageLeft_, spec_.bytes - stats_.written));
      if (n == 0) break;
      const std::uint8_t* data = offer(n);
      const DWORD w = from_.writeNow({data, n});
      stats_.written += w;
      messageLeft_ -= std::min<std::uint32_t>(messageLeft_, w);
      moved |= w != 0;
      if (w < n) break;
    }
  }
  if (readDue && !done()) {
    readDue = false;
    while (budget_ > 0) {
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>({spec_.readChunk, budget_, scratch_.size()}));
      if (want == 0) break;
      const DWORD n = to_.readNow({scratch_.data(), want});
      if (to_.readFailed()) {
        // An overrun or line error stops reads until the error is cleared, as
        // a Windows program would do with ClearCommError.
        ++stats_.readFailures;
        const DWORD ce = to_.clearCommError();
        stats_.errors |= ce;
        CountErrors(stats_.errorCounts, ce);
        readDue = true;
      }
      verifier_.feed(scratch_.data(), n);
      stats_.read += n;
      if (spec_.readIntervalMs) budget_ -= n;
      moved |= n != 0;
      if (n < want) break;
    }
    sync();
    if (stats_.firstMismatch >= 0 && !stats_.firstMismatchAt) stats_.firstMismatchAt = platform.now();
    if (done()) stats_.finished = platform.now();
  }
  return moved;
}

RunResult runStreams(win9x::Platform& platform, std::vector<std::unique_ptr<Stream>>& streams, const RunOptions& options) {
  const Nanos start = platform.now();
  const Nanos end = start + options.limit;
  const auto& progress = options.progress;
  // Notifications raise flags: one reader notification per receiving port, and
  // writers hear CN_TRANSMIT on theirs. Several streams may share a port.
  for (auto& s : streams) {
    s->start(platform);
    const DWORD rxQueue = s->to().handle()->QInSize;
    const DWORD txQueue = s->from().handle()->QOutSize;
    s->to().setReadThreshold(s->plan().readThreshold ? s->plan().readThreshold : std::max<DWORD>(rxQueue / 4, 1));
    s->from().setWriteThreshold(std::max<DWORD>(txQueue / 2, 1));
  }
  for (auto& s : streams) {
    Stream* self = s.get();
    auto chainTo = s->to().onNotify;
    s->to().onNotify = [self, chainTo](DWORD code, DWORD events) {
      if (code == CN_RECEIVE) self->readDue = true;
      if (chainTo) chainTo(code, events);
    };
    auto chainFrom = s->from().onNotify;
    s->from().onNotify = [self, chainFrom](DWORD code, DWORD events) {
      if (code == CN_TRANSMIT) self->writeDue = true;
      if (chainFrom) chainFrom(code, events);
    };
  }
  Nanos nextProgress = start;
  auto allDone = [&] { return std::all_of(streams.begin(), streams.end(), [](auto& s) { return s->done(); }); };
  // The driver's 100 ms read timer only speaks for data that waits below the
  // threshold; a keeping-up reader also looks every 50 ms so the tail arrives.
  Scheduler::EventId poll = 0;
  std::function<void()> pollTick = [&] {
    for (auto& s : streams)
      if (!s->plan().readIntervalMs) s->readDue = true;
    platform.wake();
    poll = platform.scheduler().after(50 * kMilli, pollTick);
  };
  poll = platform.scheduler().after(50 * kMilli, pollTick);
  RunResult result;
  Nanos lastMoved = start;
  auto writersDone = [&] {
    return std::all_of(streams.begin(), streams.end(), [](auto& s) { return s->stats().written >= s->plan().bytes; });
  };
  while (!(result.completed = allDone()) && platform.now() < end) {
    if (options.onStep) options.onStep();
    for (auto& s : streams)
      if (s->pump(platform)) lastMoved = platform.now();
    if (progress && platform.now() >= nextProgress) {
      progress();
      nextProgress = platform.now() + Nanos{options.progressEveryMs} * kMilli;
    }
    if (allDone()) continue;
    // Nothing moved for a while: lost data (writers done) or a stuck line.
    if (platform.now() - lastMoved > Nanos{options.stallMs} * (writersDone() ? 1 : 5) * kMilli) {
      result.stalled = true;
      break;
    }
    if (!platform.waitForWork(end)) break;
  }
  platform.scheduler().cancel(poll);
  // Stopped by the time limit, the bytes behind the last one received may
  // still be on their way; stopped by a stall, or with nothing left that
  // could happen, they are lost.
  const bool cut = !result.completed && !result.stalled && platform.now() >= end;
  for (auto& s : streams) {
    s->to().onNotify = nullptr;
    s->from().onNotify = nullptr;
    if (!s->done()) s->finish(cut);
  }
  if (progress) progress();
  result.elapsed = platform.now() - start;
  return result;
}

}  // namespace qx::sim::comm
