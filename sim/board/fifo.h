// The UART's 64-byte FIFOs as fixed rings: the chip's FIFOs never hold more, and
// the model touches them at every register access and every character.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace qx::sim {

template <class T, std::size_t N>
class Ring {
  static_assert((N & (N - 1)) == 0, "ring size must be a power of two");

 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }
  T& back() { return buf_[(head_ + size_ - 1) % N]; }
  void push_back(const T& v) {
    buf_[(head_ + size_) % N] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::array<T, N> buf_{};
  std::size_t head_ = 0, size_ = 0;
};

// A received character and the line status errors that came with it.
struct RxEntry {
  std::uint8_t data;
  std::uint8_t errors;  // LSR_PE | LSR_FE | LSR_BI of this character
};

// The receive FIFO keeps count of its characters with errors: LSR bit 7 (an
// error anywhere in the FIFO) is read with every LSR read.
class RxFifo {
 public:
  static constexpr std::size_t kSize = 64;

  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return ring_.size(); }
  const RxEntry& front() const { return ring_.front(); }
  bool anyErrors() const { return withErrors_ != 0; }

  void push_back(const RxEntry& e) {
    ring_.push_back(e);
    if (e.errors) ++withErrors_;
  }
  void pop_front() {
    if (ring_.front().errors) --withErrors_;
    ring_.pop_front();
  }
  // pop_front for a FIFO without errors (!anyErrors()).
  void popWithoutErrors() { ring_.pop_front(); }
  void clearFrontErrors() {
    if (ring_.front().errors) --withErrors_;
    ring_.front().errors = 0;
  }
  void replaceBack(const RxEntry& e) {
    if (ring_.back().errors) --withErrors_;
    ring_.back() = e;
    if (e.errors) ++withErrors_;
  }
  void clear() {
    ring_.clear();
    withErrors_ = 0;
  }

 private:
  Ring<RxEntry, kSize> ring_;
  std::size_t withErrors_ = 0;
};

}  // namespace qx::sim
