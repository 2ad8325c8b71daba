/*
 * Hands out blocks from one mapped region, using a first-fit list of free ranges keyed by offset.
 * An allocation carves a span of redzone, rounded user bytes and redzone, and records it under the
 * user address; a free checks the redzones, moves the record to the quarantine and returns space
 * to the list only when the quarantine overflows or an allocation finds no room. A resize is an
 * allocation, a copy and a free. The byte counters must change together with the maps they
 * describe, and nothing here takes a lock.
 */
#include "sim/win9x/arena.h"

#include <sys/mman.h>

#include <cstring>

#include "sim/core/fatal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
constexpr bool kAsan = true;
#else
// Evaluates its arguments to void so that both builds compile the same calls without
// unused-variable warnings.
#define QX_POISON(p, n) ((void)(p), (void)(n))
#define QX_UNPOISON(p, n) ((void)(p), (void)(n))
constexpr bool kAsan = false;
#endif

namespace qx::sim::win9x {

namespace {
constexpr std::size_t npos = ~std::size_t{0};
constexpr std::byte kRedzoneFill{0xFD};
constexpr std::byte kFreshFill{0xCD};
constexpr std::byte kFreedFill{0xDD};
constexpr std::size_t kAlign = 16;
// Rounds up to a multiple of 16: 20 becomes 32, 32 stays 32 and 0 stays 0. The mask works because
// kAlign is a power of two.
std::size_t roundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

Arena::Arena(std::size_t bytes) : size_(roundUp(bytes)) {
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    // No room in the low 2 GB: ask for a spot below 4 GB instead.
    p = mmap(reinterpret_cast<void*>(0x8000'0000ull), size_, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) fatal("Arena: cannot map %zu bytes for the ring-0 heap", size_);
  // The second mmap passes its address only as a hint, without MAP_FIXED, so the kernel may place
  // the region elsewhere. The end is checked too, since addresses are later cut to 32 bits.
  if (reinterpret_cast<std::uintptr_t>(p) + size_ > 0x1'0000'0000ull) {
    munmap(p, size_);
    fatal("Arena: the ring-0 heap could not be placed below 4 GB");
  }
  base_ = static_cast<std::byte*>(p);
  free_.emplace(0, size_);
  QX_POISON(base_, size_);
}

Arena::~Arena() {
  // The poison marks live in the sanitizer's shadow memory and would outlast the mapping, tripping
  // whatever is mapped at these addresses next.
  QX_UNPOISON(base_, size_);
  munmap(base_, size_);
}

// Takes the lowest range that is long enough and puts the rest back. A span of 64 from the range
// 0, length 4096, returns 0 and leaves 64, length 4032.
std::size_t Arena::carve(std::size_t span) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < span) continue;
    const std::size_t at = it->first, len = it->second;
    free_.erase(it);
    if (len > span) free_.emplace(at + span, len - span);
    return at;
  }
  return npos;
}

// Merges with the following range first, then with the preceding one, so no two free ranges ever
// touch. Releasing 64..127 between free 0..63 and 128..255 leaves one range of 256 bytes.
void Arena::release(std::size_t start, std::size_t span) {
  auto [it, ok] = free_.emplace(start, span);
  (void)ok;
  auto next = std::next(it);
  if (next != free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
}

void* Arena::allocate(std::size_t size, bool zero) {
  // Also keeps roundUp() and the redzone sum from wrapping around for a huge size.
  if (size > size_) return nullptr;
  const std::size_t span = kRedzone + roundUp(size) + kRedzone;
  std::size_t at = carve(span);
  while (at == npos && !quarantine_.empty()) {
    // Out of fresh space: give the quarantine back, oldest first.
    auto [addr, b] = quarantine_.front();
    quarantine_.pop_front();
    quarantined_.erase(addr);
    quarantineBytes_ -= b.span;
    release(b.start, b.span);
    at = carve(span);
  }
  if (at == npos) return nullptr;
  std::byte* p = base_ + at;
  QX_UNPOISON(p, span);
  // Fills the whole span first, so the rounding padding carries the redzone pattern as well. A
  // 20-byte block has a span of 64, and its last 28 bytes (12 of padding, 16 of redzone) reveal an
  // overrun by even one byte.
  std::memset(p, std::to_integer<int>(kRedzoneFill), span);
  std::byte* user = p + kRedzone;
  std::memset(user, std::to_integer<int>(zero ? std::byte{0} : kFreshFill), size);
  QX_POISON(p, kRedzone);
  QX_POISON(user + size, span - kRedzone - size);
  const auto addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user));
  live_.emplace(addr, Block{at, span, size});
  liveBytes_ += size;
  return user;
}

void Arena::checkRedzones(std::uint32_t addr, const Block& b, const char* who) const {
  if (kAsan) return;  // the sanitizer stops the overrun when it happens
  const std::byte* p = base_ + b.start;
  for (std::size_t i = 0; i < kRedzone; ++i)
    if (p[i] != kRedzoneFill) fatal("%s: heap block %#x was written below its start", who, addr);
  for (std::size_t i = kRedzone + b.size; i < b.span; ++i)
    if (p[i] != kRedzoneFill)
      fatal("%s: heap block %#x (%zu bytes) was written past its end", who, addr, b.size);
}

void Arena::free(void* block, const char* who) {
  const auto addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
  auto it = live_.find(addr);
  // The lookup uses only the low 32 bits, so a pointer above 4 GB could match a live block by
  // chance; the full value is tested as well.
  if (it == live_.end() || reinterpret_cast<std::uintptr_t>(block) > 0xFFFF'FFFFull) {
    if (quarantined_.contains(addr)) fatal("%s: block %#x was freed already (double free)", who, addr);
    fatal("%s: %p is not a block of the ring-0 heap", who, block);
  }
  // A copy, because the record is still needed after it is erased from live_.
  const Block b = it->second;
  // Must come before the fill below, which overwrites the redzones.
  checkRedzones(addr, b, who);
  live_.erase(it);
  liveBytes_ -= b.size;
  std::byte* p = base_ + b.start;
  QX_UNPOISON(p, b.span);
  std::memset(p, std::to_integer<int>(kFreedFill), b.span);
  QX_POISON(p, b.span);
  quarantine_.emplace_back(addr, b);
  quarantined_.insert(addr);
  quarantineBytes_ += b.span;
  // Runs until the total fits, so a block whose span exceeds the limit empties the quarantine and
  // is itself released at once.
  while (quarantineBytes_ > kQuarantineBytes) {
    auto [a, old] = quarantine_.front();
    quarantine_.pop_front();
    quarantined_.erase(a);
    quarantineBytes_ -= old.span;
    release(old.start, old.span);
  }
}

void* Arena::reallocate(void* block, std::size_t size, bool zero, const char* who) {
  const std::size_t old = sizeOf(block, who);
  // sizeOf() has already stopped on a block that is not live, so at() finds it. Damage is reported
  // before anything is moved.
  checkRedzones(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block)),
                live_.at(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block))), who);
  // The old block stays live until the copy is done, so there must be room for both at once, even
  // when shrinking. On success the address changes, and the caller must drop the old pointer.
  void* fresh = allocate(size, false);
  if (!fresh) return nullptr;
  const std::size_t keep = old < size ? old : size;
  std::memcpy(fresh, block, keep);
  if (size > old) std::memset(static_cast<std::byte*>(fresh) + old, zero ? 0 : std::to_integer<int>(kFreshFill), size - old);
  free(block, who);
  return fresh;
}

bool Arena::isBlock(const void* p) const {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a <= 0xFFFF'FFFFull && live_.contains(static_cast<std::uint32_t>(a));
}

bool Arena::inRegion(const void* p) const {
  const auto* b = static_cast<const std::byte*>(p);
  return b >= base_ && b < base_ + size_;
}

std::size_t Arena::sizeOf(const void* block, const char* who) const {
  const auto a = reinterpret_cast<std::uintptr_t>(block);
  auto it = a <= 0xFFFF'FFFFull ? live_.find(static_cast<std::uint32_t>(a)) : live_.end();
  if (it == live_.end()) {
    if (a <= 0xFFFF'FFFFull && quarantined_.contains(static_cast<std::uint32_t>(a)))
      fatal("%s: block %#x was freed already", who, static_cast<unsigned>(a));
    fatal("%s: %p is not a block of the ring-0 heap", who, block);
  }
  return it->second.size;
}

}  // namespace qx::sim::win9x
