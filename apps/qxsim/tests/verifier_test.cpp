// The stream verifier lines up what a receiver got with the sequence that was
// sent: bytes dropped, changed or added on the way must each show up as what
// they are, and only gaps inside a purge window may count as discarded.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/comm/transfer.h"

namespace {

using qx::sim::comm::Alphabet;
using qx::sim::comm::Sequence;
using qx::sim::comm::Verifier;

constexpr std::uint64_t kTotal = 4000;

struct Edit {
  enum Kind { Drop, Change, Stray } kind;
  std::uint64_t at;     // position in the sent sequence
  std::uint64_t count;  // bytes dropped, changed or added there
};

struct Window {
  std::uint64_t from, to;
  std::uint64_t budget = ~std::uint64_t{0};  // how many it may take at most
};

struct VerifyCase {
  const char* name;
  std::vector<Edit> edits;  // in ascending position
  std::vector<Window> windows;
  std::uint64_t lost, corrupted, discarded;
};

std::vector<std::uint8_t> Received(const Sequence& seq, const std::vector<Edit>& edits) {
  std::vector<std::uint8_t> out;
  std::size_t e = 0;
  for (std::uint64_t i = 0; i <= kTotal; ++i) {
    bool dropped = false, changed = false;
    for (; e < edits.size() && edits[e].at == i; ++e) {
      const Edit& ed = edits[e];
      if (ed.kind == Edit::Stray)
        for (std::uint64_t k = 0; k < ed.count; ++k) out.push_back(static_cast<std::uint8_t>(~seq.at(i) ^ k));
      if (ed.kind == Edit::Drop) i += ed.count - 1, dropped = true;
      if (ed.kind == Edit::Change) changed = true;
    }
    if (i >= kTotal || dropped) continue;
    out.push_back(changed ? static_cast<std::uint8_t>(seq.at(i) ^ 0x01) : seq.at(i));
  }
  return out;
}

const VerifyCase kCases[] = {
    {"intact", {}, {}, 0, 0, 0},
    {"one byte changed", {{Edit::Change, 1000, 1}}, {}, 0, 1, 0},
    {"changed bytes here and there and the last", {{Edit::Change, 10, 1}, {Edit::Change, 2500, 1}, {Edit::Change, 3999, 1}}, {}, 0, 3, 0},
    {"one byte dropped", {{Edit::Drop, 2000, 1}}, {}, 1, 0, 0},
    {"a burst dropped", {{Edit::Drop, 100, 300}}, {}, 300, 0, 0},
    {"the tail dropped", {{Edit::Drop, 3950, 50}}, {}, 50, 0, 0},
    {"a stray byte added", {{Edit::Stray, 500, 1}}, {}, 0, 1, 0},
    {"stray bytes added", {{Edit::Stray, 500, 3}}, {}, 0, 3, 0},
    {"a gap inside a purge window", {{Edit::Drop, 1000, 200}}, {{900, 1300}}, 0, 0, 200},
    {"a gap reaching out of a purge window", {{Edit::Drop, 1000, 200}}, {{1100, 1300}}, 100, 0, 100},
    {"a purge window that took nothing", {}, {{900, 1300}}, 0, 0, 0},
    {"the tail in a purge window", {{Edit::Drop, 3800, 200}}, {{3700, 4000}}, 0, 0, 200},
    {"a change inside a purge window is still a change", {{Edit::Change, 1000, 1}}, {{900, 1300}}, 0, 1, 0},
    {"a receive purge takes no more than it held", {{Edit::Drop, 1000, 150}}, {{900, 2000, 100}}, 50, 0, 100},
    // The receive queue held bytes from both sides of a transmit purge's gap.
    {"a receive purge across an earlier transmit purge", {{Edit::Drop, 900, 350}}, {{1000, 1200}, {900, 3000, 150}}, 0, 0, 350},
    // A transmit purge threw away [1000, 1300); a receive purge then took what
    // its queue held, so only 10 bytes of the stretch the transmitter had
    // already sent get through between the two gaps.
    {"a short run between two purged stretches", {{Edit::Drop, 900, 40}, {Edit::Drop, 950, 350}}, {{1000, 1300}, {900, 1300, 200}}, 0, 0, 390},
    {"drops, changes and strays", {{Edit::Drop, 50, 7}, {Edit::Change, 800, 1}, {Edit::Stray, 1600, 2}, {Edit::Drop, 3000, 64}}, {}, 71, 3, 0},
};

struct Param {
  VerifyCase c;
  std::size_t chunk;  // bytes per feed
  bool fiveBit;       // a 5-bit line with XON/XOFF reserved: few values, more chance matches
};

class Verify : public testing::TestWithParam<Param> {};

TEST_P(Verify, CountsEachByteAsWhatHappenedToIt) {
  const auto& [c, chunk, fiveBit] = GetParam();
  Alphabet al;
  if (fiveBit) al.mask = 0x1F, al.reserved = {0x11, 0x13};
  const Sequence seq(42, al);
  const auto got = Received(seq, c.edits);
  Verifier v(seq, kTotal);
  for (const auto& w : c.windows) v.allowDiscard(w.from, w.to, w.budget);
  for (std::size_t i = 0; i < got.size(); i += chunk) v.feed(got.data() + i, std::min(chunk, got.size() - i));
  v.finish();
  EXPECT_EQ(v.lost, c.lost);
  EXPECT_EQ(v.corrupted, c.corrupted);
  EXPECT_EQ(v.discarded, c.discarded);
  // Every position is accounted for once.
  EXPECT_EQ(v.matched + v.lost + v.discarded + (v.corrupted - [&] {
              std::uint64_t stray = 0;
              for (const auto& e : c.edits) stray += e.kind == Edit::Stray ? e.count : 0;
              return stray;
            }()),
            kTotal);
  EXPECT_TRUE(v.complete());
  if (c.lost || c.corrupted) {
    EXPECT_GE(v.firstFault, 0);
  }
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const auto& c : kCases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{37}, std::size_t{8192}})
      for (bool five : {false, true}) out.push_back({c, chunk, five});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Verifier, Verify, testing::ValuesIn(AllParams()), [](const auto& info) {
  std::string n = info.param.c.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + "_by" + std::to_string(info.param.chunk) + (info.param.fiveBit ? "_5bit" : "_8bit");
});

// A purge throws away exactly [a, b) and the window says just that; the first
// byte after the gap happens to equal the one expected at a. That chance
// match must not push the gap one past the window (a "lost" byte that was
// never lost). On a 5-bit line it happens once in 32 purges.
// The writer and the verifier take the sequence a run at a time: any run,
// at any offset, must be the positions one by one.
TEST(Sequence, ARunIsThePositionsOneByOne) {
  for (const Alphabet& al : {Alphabet{}, Alphabet{0x7F, {0x11, 0x13}}}) {
    const Sequence seq(99, al);
    for (std::uint64_t from : {0, 1, 7, 8, 13, 64}) {
      for (std::size_t n : {0, 1, 5, 8, 9, 16, 37}) {
        std::vector<std::uint8_t> run(n);
        seq.fill(from, run.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], seq.at(from + i)) << from << "+" << i;
      }
    }
  }
}

TEST(Verifier, AChanceMatchAfterAPurgedStretchStaysInsideTheWindow) {
  Alphabet al;
  al.mask = 0x1F;
  al.reserved = {0x11, 0x13};
  const Sequence seq(42, al);
  constexpr std::uint64_t kGap = 200;
  std::uint64_t a = 1000;
  while (seq.at(a) != seq.at(a + kGap)) ++a;
  ASSERT_LT(a + kGap, kTotal);
  std::vector<std::uint8_t> got;
  for (std::uint64_t i = 0; i < kTotal; ++i)
    if (i < a || i >= a + kGap) got.push_back(seq.at(i));
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    Verifier v(seq, kTotal);
    v.allowDiscard(a, a + kGap);
    for (std::size_t i = 0; i < got.size(); i += chunk) v.feed(got.data() + i, std::min(chunk, got.size() - i));
    v.finish();
    EXPECT_EQ(v.lost, 0u) << "fed by " << chunk;
    EXPECT_EQ(v.discarded, kGap) << "fed by " << chunk;
    EXPECT_EQ(v.matched, kTotal - kGap) << "fed by " << chunk;
  }
}

TEST(Verifier, BytesBeyondTheEndAreCorrupted) {
  const Sequence seq(1, {});
  Verifier v(seq, 100);
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 100; ++i) got.push_back(seq.at(i));
  got.push_back(0xAA);
  got.push_back(0x55);
  v.feed(got.data(), got.size());
  v.finish();
  EXPECT_EQ(v.matched, 100u);
  EXPECT_EQ(v.corrupted, 2u);
}

// A run that ends early: what the sender never wrote is unsent, never lost;
// what it wrote and did not arrive is lost, unless the time limit stopped the
// run while it could still be on its way. A gap with later bytes behind it is
// lost either way.
struct EndCase {
  const char* name;
  std::uint64_t received;  // the first bytes of the sequence, less the gap
  std::uint64_t gapAt, gapLength;
  std::uint64_t written;
  bool cut;
  std::uint64_t lost, inFlight, unsent;
};

const EndCase kEndCases[] = {
    {"everything written, the tail missing", 3000, 0, 0, kTotal, false, 1000, 0, 0},
    {"part written, the tail missing", 3000, 0, 0, 3500, false, 500, 0, 500},
    {"part written, the time limit cut the tail", 3000, 0, 0, 3500, true, 0, 500, 500},
    {"all that was written arrived", 3000, 0, 0, 3000, true, 0, 0, 1000},
    {"a gap before the cut tail", 3000, 1000, 100, 3500, true, 100, 500, 500},
    {"nothing written", 0, 0, 0, 0, false, 0, 0, kTotal},
};

TEST(Verifier, ARunThatEndsEarlyTellsLostFromUnsentAndInFlight) {
  const Sequence seq(7, {});
  for (const auto& c : kEndCases) {
    Verifier v(seq, kTotal);
    std::vector<std::uint8_t> got;
    for (std::uint64_t i = 0; i < c.received; ++i)
      if (i < c.gapAt || i >= c.gapAt + c.gapLength) got.push_back(seq.at(i));
    v.feed(got.data(), got.size());
    v.finish(c.written, c.cut);
    EXPECT_EQ(v.lost, c.lost) << c.name;
    EXPECT_EQ(v.inFlight, c.inFlight) << c.name;
    EXPECT_EQ(v.unsent, c.unsent) << c.name;
    EXPECT_EQ(v.matched + v.lost + v.inFlight + v.unsent, kTotal) << c.name;
    EXPECT_TRUE(v.complete()) << c.name;
  }
}

}  // namespace
