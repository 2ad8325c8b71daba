#include "sim/comm/transfer.h"

#include <algorithm>
#include <numeric>

namespace qx::sim::comm {

namespace {
// splitmix64: a good, cheap, seekable mixer.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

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
}

std::uint8_t Sequence::at(std::uint64_t index) const {
  return map_[mix(seed_ ^ (index / 8) * 0x100000001B3ull) >> (8 * (index % 8)) & 0xFF];
}

Stream::Stream(std::string label, CommPort& from, CommPort& to, StreamSpec plan)
    : label_(std::move(label)), from_(from), to_(to), spec_(std::move(plan)), seq_(spec_.seed, spec_.alphabet) {
  scratch_.resize(std::max(spec_.writeChunk, spec_.readChunk));
}

void Stream::start(win9x::Platform& platform) {
  stats_.started = platform.now();
  budget_ = spec_.readIntervalMs ? spec_.readChunk : ~std::uint64_t{0};
  if (spec_.readIntervalMs) scheduleTick(platform);
}

void Stream::scheduleTick(win9x::Platform& platform) {
  platform.scheduler().after(Nanos{spec_.readIntervalMs} * kMilli, [this, &platform] {
    if (done()) return;
    budget_ = spec_.readChunk;
    readDue = true;
    scheduleTick(platform);
  });
}

bool Stream::pump(win9x::Platform& platform) {
  bool moved = false;
  if (writeDue && stats_.written < spec_.bytes) {
    writeDue = false;
    for (;;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(spec_.writeChunk, spec_.bytes - stats_.written));
      if (n == 0) break;
      for (std::uint32_t i = 0; i < n; ++i) scratch_[i] = seq_.at(stats_.written + i);
      const DWORD w = from_.writeNow({scratch_.data(), n});
      stats_.written += w;
      moved |= w != 0;
      if (w < n) break;
    }
  }
  if (readDue && !done()) {
    readDue = false;
    while (budget_ > 0) {
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          {spec_.readChunk, budget_, spec_.bytes - stats_.read, scratch_.size()}));
      if (want == 0) break;
      const DWORD n = to_.readNow({scratch_.data(), want});
      if (to_.readFailed()) {
        // An overrun or line error stops reads until the error is cleared, as
        // a Windows program would do with ClearCommError.
        ++stats_.readFailures;
        stats_.errors |= to_.clearCommError();
        readDue = true;
      }
      for (DWORD i = 0; i < n; ++i) {
        if (scratch_[i] == seq_.at(stats_.read + i))
          ++stats_.verified;
        else if (stats_.mismatches++ == 0)
          stats_.firstMismatch = static_cast<std::int64_t>(stats_.read + i);
      }
      stats_.read += n;
      if (spec_.readIntervalMs) budget_ -= n;
      moved |= n != 0;
      if (n < want) break;
    }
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
    if (!platform.idleStep()) break;
  }
  platform.scheduler().cancel(poll);
  for (auto& s : streams) {
    s->to().onNotify = nullptr;
    s->from().onNotify = nullptr;
  }
  if (progress) progress();
  result.elapsed = platform.now() - start;
  return result;
}

}  // namespace qx::sim::comm
