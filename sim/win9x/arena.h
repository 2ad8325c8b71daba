// The ring-0 heap: one region mapped below 4 GB, so that a block's host pointer
// and its 32-bit linear address are the same number. Every block sits between
// two redzones; freed blocks wait in a quarantine before their space is reused.
// With AddressSanitizer the redzones and freed blocks are poisoned, so a driver
// that runs past its queue or touches a freed record is stopped at the access;
// without it the redzones carry a pattern that is checked when the block is
// freed or resized.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

namespace qx::sim::win9x {

class Arena {
 public:
  explicit Arena(std::size_t bytes);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A block of `size` bytes (0 allowed), zero-filled or filled with 0xCD; null
  // when the region is exhausted.
  void* allocate(std::size_t size, bool zero);
  // Moves the block to a new size; null when there is no room, and then the
  // old block is untouched and still valid. `who` names the caller in fatal
  // messages for a block that is not live.
  void* reallocate(void* block, std::size_t size, bool zero, const char* who);
  // Frees a live block. Anything else (a foreign pointer, a pointer into a
  // block, a block freed before) is fatal, naming `who`.
  void free(void* block, const char* who);

  bool isBlock(const void* p) const;        // the start of a live block
  bool inRegion(const void* p) const;       // anywhere inside the mapped region
  std::size_t sizeOf(const void* block, const char* who) const;

  std::uint32_t base() const { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_)); }
  std::size_t capacity() const { return size_; }
  std::size_t liveBlocks() const { return live_.size(); }
  std::size_t liveBytes() const { return liveBytes_; }

  static constexpr std::size_t kRedzone = 16;
  static constexpr std::size_t kQuarantineBytes = 1 << 20;

 private:
  struct Block {
    std::size_t start;  // offset of the leading redzone
    std::size_t span;   // redzones included
    std::size_t size;   // what the caller asked for
  };
  std::size_t carve(std::size_t span);  // offset, or npos
  void release(std::size_t start, std::size_t span);
  void checkRedzones(std::uint32_t addr, const Block& b, const char* who) const;

  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  std::map<std::size_t, std::size_t> free_;   // offset -> length, coalesced
  std::map<std::uint32_t, Block> live_;       // user address -> block
  std::deque<std::pair<std::uint32_t, Block>> quarantine_;
  std::set<std::uint32_t> quarantined_;       // user addresses of freed blocks still held back
  std::size_t quarantineBytes_ = 0;
  std::size_t liveBytes_ = 0;
};

}  // namespace qx::sim::win9x
