// Hostile call sequences against QXSERIAL on a small machine: four ports on two
// boards, each wired to a scripted peer. The input is a program of steps: port
// functions called through VCOMM with arbitrary arguments, interleaved with what
// the world does (the peer sends, breaks, changes modem lines, stops reading; the
// cable is broken; another owner takes the port; allocations fail; time passes).
//
// After every step the port records and interrupt lines must hold together:
//   - each ring: count <= size, get and put inside it, put = (get + count) mod size;
//   - ChannelRegs = BoardRegs + 0x200 x channel, Int0Bit = 1 << channel;
//   - IrqHandle != 0 exactly while the port is open, and then the line's handle;
//   - every IrqLine's chain holds exactly its open ports, each once, in the order
//     they were opened, and OpenCount is its length; PortList and IrqList agree.
// And no byte is delivered twice or out of order. Each peer sends a counting
// sequence over the printable characters (0x20..0x7E); what PortRead returns must
// be that sequence in order, with a gap only where a loss was reported first (an
// error bit, a purge, a reopen, a settings change) and a foreign character only
// where the peer sent a control character, a line error was reported, the chip
// received a character with an error, or the peer's characters ran back to back across
// a break on the line (one foreign character per such character).
// The same holds for what the harness writes, as the peer receives it.
// The peers send only while the board asserts RTS. Where the port's settings take RTS
// for input flow control and leave room behind the high-water point for what can
// still come once RTS drops, and nothing since the last step made a loss legitimate,
// a receive-queue overflow is a finding; so is a chip overrun where the driver's
// interrupt service also had time enough to empty the FIFO.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "serial/driver.h"
#include "sim/board/board.h"
#include "sim/board/cable.h"
#include "sim/board/endpoint.h"
#include "sim/win9x/platform.h"

namespace {

using qx::sim::Board;
using qx::sim::BoardModel;
using qx::sim::Nanos;
using qx::sim::Pin;
using qx::sim::kMicro;
using qx::sim::kMilli;
using Platform = qx::sim::win9x::Platform;
using Buffer = Platform::Buffer;

[[noreturn]] void Fail(const char* what, const std::string& port, unsigned long long a = 0,
                       unsigned long long b = 0) {
  std::fprintf(stderr, "port_sequence: %s: %s (%llu, %llu)\n", port.c_str(), what, a, b);
  std::abort();
}

#define CHECK(cond, port, ...) \
  do {                         \
    if (!(cond)) Fail(#cond, port, ##__VA_ARGS__); \
  } while (0)

constexpr int kFirst = 0x20, kLast = 0x7E, kModulus = kLast - kFirst + 1;
constexpr std::uint8_t Symbol(std::uint64_t index) { return static_cast<std::uint8_t>(kFirst + index % kModulus); }
constexpr bool InAlphabet(std::uint8_t c) { return c >= kFirst && c <= kLast; }
constexpr DWORD kLineErrorBits = CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK;

// One direction of a counting stream as seen by its reader.
struct Stream {
  std::uint64_t offered = 0;    // symbols handed to the sender so far
  std::uint64_t next = 0;       // index of the symbol expected next
  std::uint64_t allowance = 0;  // symbols below this index may be missing
  int credit = 0;               // foreign characters allowed (line errors seen)
  // The line's frame cannot carry the symbols (fewer than 7 data bits, or received
  // characters masked below that): what the reader gets then is the low bits of the
  // symbols, which often look like a symbol a lap or more ahead. Such characters are
  // skipped, not matched, and the position picks up again after, as after a loss.
  bool blind = false;
  // Foreign characters allowed because the chip received that many characters with a
  // parity or framing error or a break: each may reach the reader as one character that
  // is not the next symbol (the error character, a garbled one). Kept apart from `credit`,
  // which is capped every step, since a single read can return more of them than that.
  std::uint64_t errorCredit = 0;
  // Foreign characters allowed because the peer sent that many characters back to back
  // across a break on the line: a receiver that lost the frame alignment there stays off
  // it while characters follow without a pause, and takes each for another, with or
  // without a parity or framing error to show for it.
  std::uint64_t misframed = 0;
  // Every such character lies below this index; once the reader has this many symbols from
  // there on in order, the receiver is back in step and the rest of that allowance goes.
  std::uint64_t misframedBelow = 0;
  static constexpr int kAligned = 4;
  int alignedRun = 0;
  // Positions before the tentative jumps not yet confirmed, oldest first.
  static constexpr std::size_t kMaxJumps = 256;
  std::array<std::uint64_t, kMaxJumps> jumpFrom{};
  std::size_t jumps = 0;

  static std::uint64_t GapTo(std::uint64_t from, std::uint8_t c) {
    std::uint64_t gap = 0;
    while (Symbol(from + gap) != c) ++gap;
    return gap;
  }

  void lossReported() { allowance = offered; }
  // Whether the reader may go on from symbol `from` at symbol `at`: every symbol it skips
  // must lie below the allowance. A loss reported for what had been sent excuses nothing
  // sent after it, so a position below the allowance is no licence to jump past it: a
  // garbled character that looks like such a symbol is a foreign one.
  bool mayJump(std::uint64_t from, std::uint64_t at) const { return at == from || at <= allowance; }
  void chipErrorsCounted(std::uint64_t n) { errorCredit += n; }
  // `n` of the characters offered so far may arrive misframed.
  void misframedSent(std::uint64_t n) {
    misframed += n;
    misframedBelow = offered;
    alignedRun = 0;
  }
  bool mayBeForeign() const { return errorCredit > 0 || misframed > 0 || credit > 0; }
  // One foreign character: on a character the chip counted with an error if there is one
  // left, else on one sent across a break, else on the line errors reported.
  bool spendForeign() {
    alignedRun = 0;
    if (errorCredit > 0) {
      --errorCredit;
      return true;
    }
    if (misframed > 0) {
      --misframed;
      return true;
    }
    if (credit > 0) {
      --credit;
      return true;
    }
    return false;
  }
  // A character garbled into one of the alphabet: only one the chip received with an error,
  // or one misframed across a break, can be that. An overrun drops characters and garbles
  // none, so the line errors reported for it leave its gaps to the allowance, and what
  // they grant stays for the foreign characters that can come with them.
  bool spendGarbled() { return (errorCredit > 0 || misframed > 0) && spendForeign(); }
  // While a line error stands reported, a few garbled or foreign characters per step may
  // come (a break's NUL, an error character, a character cut by the break).
  void lineErrorReported() {
    allowance = offered;
    credit = std::max(credit, 8);
  }
  // One character of the alphabet as the reader got it. Missing symbols are allowed below
  // the allowance; a character that cannot be the next symbol sent (a repeat, one from the
  // past, one never sent) is allowed only as a garbled character while line errors are
  // reported (credit) or the chip counted characters with errors (errorCredit), and then
  // does not move the stream on.
  //
  // While line errors stand reported, a garbled character can look like a later symbol
  // of the alphabet; the jump it suggests is then taken only tentatively: if the next
  // character does not follow it but follows the position before the jump, the jump is
  // undone and the character counted as garbled instead. A receiver that lost the frame
  // alignment garbles a whole run of characters sent back to back, each of which may look
  // like a further jump: a character that does not follow the last goes back to a
  // position before a jump it does follow, and every jump undone counts as one garbled
  // character. The symbols come round every kModulus, so once more than that have been
  // sent, a character follows every position, a lap later from the later ones, and
  // always looks like a jump forward too: it goes to the earliest place it can be (past
  // the true one, the stream would soon run beyond what was sent), and of the positions
  // leading there to the latest (the fewest jumps undone).
  //
  // Where the reader knows what came right after the character (`ahead`), a character
  // that suggests a jump but is not followed by its successors is taken as garbled
  // while foreign characters are allowed, and moves nothing: a misframed run looks like
  // a string of jumps, the character the receiver is back in step with does not.
  enum class Ahead { Unknown, InOrder, NotInOrder };
  void accept(std::uint8_t c, const std::string& who, const char* direction, Ahead ahead = Ahead::Unknown) {
    const std::uint64_t gap = GapTo(next, c);
    const bool gapOk = mayJump(next, next + gap);
    const bool sent = next + gap < offered;
    if (gap > 0 && ahead == Ahead::NotInOrder && spendGarbled()) return;
    if (gap > 0 && jumps > 0) {
      std::size_t back = jumps;
      std::uint64_t to = gapOk && sent ? next + gap : offered;
      for (std::size_t k = jumps; k-- > 0;) {
        const std::uint64_t at = jumpFrom[k] + GapTo(jumpFrom[k], c);
        if (mayJump(jumpFrom[k], at) && at < to) {
          to = at;
          back = k;
        }
      }
      if (back < jumps) {
        for (std::size_t undone = back; undone < jumps; ++undone)
          if (!spendForeign()) --credit;  // spent since the jump: owed
        jumps = back;
        next = to + 1;
        return;
      }
    }
    if (gapOk && sent) {
      alignedRun = gap == 0 && next >= misframedBelow ? alignedRun + 1 : 0;
      if (alignedRun >= kAligned) misframed = 0;
      if (gap == 0 || !mayBeForeign() || ahead == Ahead::InOrder) {
        jumps = 0;  // the jumps before stand
      } else {
        if (jumps == kMaxJumps) {
          std::copy(jumpFrom.begin() + 1, jumpFrom.end(), jumpFrom.begin());
          --jumps;
        }
        jumpFrom[jumps++] = next;
      }
      next += gap + 1;
      return;
    }
    jumps = 0;
    if (spendForeign()) return;
    const bool read = direction[0] == 'r';
    if (!gapOk) Fail(read ? "read: unreported gap" : "wire: unreported gap", who, next, gap);
    Fail(read ? "read: a byte that was never sent (repeat or reorder)" : "wire: a byte that was never written (repeat or reorder)",
         who, next, gap);
  }
};

// The states in which the receive handshake is checked lie deep (a configured port with
// RTS flow control, a large ring, a peer that sends more than it holds): the driver's
// coverage alone does not lead there. libFuzzer takes these counters, one per state
// reached (counted per step and port), as features besides the code coverage.
enum HandshakeState {
  Guarded, Served, Engaged, LinesLowered, PeerHeld, NearlyFull, FifoAtTrigger, Released,
  WithXonXoff, WithOutputHandshake, BothPortsOfLine, FillQuarter0, kHandshakeStates = FillQuarter0 + 4
};
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t gHandshakeReached[kHandshakeStates];
void Reached(int state) {
  if (gHandshakeReached[state] < 255) ++gHandshakeReached[state];
}

struct Port;
Port* gPorts[4];
int gPortCount = 0;

struct Port {
  std::string name;
  Board* board = nullptr;
  int channel = 0;
  qx::sim::ScriptedPeer* peer = nullptr;
  qx::sim::Cable* cable = nullptr;
  PortData* handle = nullptr;  // while open
  std::uint64_t openedAt = 0;  // order of opening
  std::vector<Buffer> buffers; // queues and direct-write buffers the driver may still use
  Buffer cells;                // client event word, modem-status shadow, receive-time cell
  Stream rx;                   // peer -> PortRead
  Stream tx;                   // PortWrite -> peer
  std::array<int, 256> injected{};  // control characters the peer sent, not yet read
  std::size_t wireSeen = 0;    // peer's received characters already checked
  bool wireBlind = false;      // the transmit direction could not be compared at the last check
  // Characters at the front of the receive ring that came in while the receive side
  // was blind: they stay the low bits of symbols after the frame widens again.
  std::uint64_t rxBlindQueued = 0;
  std::uint64_t chipErrorsGranted = 0;  // the channel's errors counter as last granted to rx
  std::uint64_t notifications = 0;
  Nanos inputDisturbedUntil = 0;   // a break injected on the board's input ends then
  // The peer sends what it is given back to back: the characters queued so far are out by
  // then, unless flow control paused it (a pause only realigns the receiver).
  Nanos peerBusyUntil = 0;
  // A run of back-to-back characters across a break on the board's input goes on until then.
  Nanos misframedUntil = 0;
  Nanos peerHeldSeen = 0;          // the peer's time held back by RTS, as last seen
  // The board's break ended: a break shorter than a character leaves the peer's receiver
  // inside the character its start bit began, so what the board sends before that
  // character's end, and back to back after it, may arrive misframed until then.
  Nanos txMisframedUntil = 0;
  // Receive handshake (Machine::checkReceiveHandshake): whether the state at the end of
  // the last step ruled out a queue overflow (and a chip overrun) from then on; the error
  // bit and the chip's overrun count then; whether this step did something after which a
  // loss is legitimate whatever the settings say.
  bool rxGuarded = false;
  bool rxServed = false;
  bool rxLowered = false;          // the handshake held RTS down at the end of the last step
  bool rxOverBefore = false;
  std::uint64_t overrunsBefore = 0;
  bool lossAllowed = false;
  // Closed while another owner kept it (the steal refused): the driver left the channel's
  // registers as that owner has them, its interrupts enabled, and nothing here services
  // them. Until the port opens again, each cause it raises is an interrupt nobody claims.
  bool leftToOtherOwner = false;
};

void Notify(PortData* port, DWORD /*refData*/, DWORD code, DWORD /*events*/) {
  bool known = false;
  for (int i = 0; i < gPortCount; ++i)
    if (gPorts[i]->handle && gPorts[i]->handle == port) {
      known = true;
      ++gPorts[i]->notifications;
    }
  if (!known) Fail("notification for a port that is not open", "?", LinearOf(port), code);
  if (code != CN_RECEIVE && code != CN_TRANSMIT && code != CN_EVENT) Fail("notification code", "?", code);
}

class Machine {
 public:
  explicit Machine(FuzzedDataProvider& in) : platform_(Settings()), current_(platform_), in_(in) {
    SysVM = 0;
    PortList = 0;
    IrqList = 0;
    ReadTimerHandle = 0;
    DWORD result = 0;
    if (QxSerialControl(Sys_Dynamic_Device_Init, 0, 0, &result) != VXD_SUCCESS) Fail("driver load", "-");

    const bool shared = in_.ConsumeBool();
    addBoard(BoardModel::XR17C154, 10);
    addBoard(BoardModel::XR17C152, shared ? 10 : 11);
    static const std::uint8_t kTriggers[][4] = {{0x10, 0x08, 0, 0}, {0x01, 0x01, 0, 0}, {0x01, 0x20, 0, 0},
                                                {0x40, 0x40, 0, 0}, {0xFF, 0x00, 0, 0}, {0x08, 0x01, 0, 0}};
    const char* names[] = {"COM3", "COM4", "COM5", "COM6"};
    const int where[][2] = {{0, 0}, {0, 1}, {0, 3}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
      const auto& t = kTriggers[in_.ConsumeIntegralInRange<int>(0, 5)];
      addPort(*boards_[where[i][0]], where[i][1], names[i], t);
    }
  }

  ~Machine() {
    for (auto& p : ports_)
      if (p->handle) close(*p, false);
    DWORD result = 0;
    QxSerialControl(Sys_Dynamic_Device_Exit, 0, 0, &result);
    gPortCount = 0;
    for (auto& p : ports_) {
      p->buffers.clear();
      p->cells = Buffer();
    }
    cables_.clear();
    peers_.clear();
  }

  void run() {
    for (int step = 0; step < 256 && in_.remaining_bytes() > 0; ++step) {
      if (platform_.now() > 3000 * kMilli) break;
      Port& p = *ports_[in_.ConsumeIntegralInRange<int>(0, 3)];
      const int op = in_.ConsumeIntegralInRange<int>(0, 31);
      if (trace_)
        std::fprintf(stderr, "%8.3f ms  %s  step %d%s\n", platform_.now() / 1e6, p.name.c_str(), op,
                     p.handle || op >= 20 || op == 17 ? "" : " (closed: open)");
      stepStart_ = platform_.now();
      for (auto& q : ports_) q->lossAllowed = false;
      doStep(p, op);
      observe();
      checkReceiveHandshake();
      checkInvariants();
    }
    // Let everything in flight arrive, then check once more.
    stepStart_ = platform_.now();
    for (auto& q : ports_) q->lossAllowed = false;
    platform_.advanceBy(20 * kMilli);
    observe();
    checkReceiveHandshake();
    checkInvariants();
    if (trace_)
      for (auto& p : ports_)
        std::fprintf(stderr, "%s: read %llu of %llu sent in order; peer got %llu of %llu written; %llu notifications\n",
                     p->name.c_str(), (unsigned long long)p->rx.next, (unsigned long long)p->rx.offered,
                     (unsigned long long)p->tx.next, (unsigned long long)p->tx.offered,
                     (unsigned long long)p->notifications);
    if (trace_) {
      static const char* const kNames[kHandshakeStates] = {
          "guarded", "served", "engaged", "lowered", "peer held", "nearly full", "FIFO at trigger", "released",
          "with XON/XOFF", "with output handshake", "two ports of a line", "fill 0-25%", "fill 25-50%",
          "fill 50-75%", "fill 75-100%"};
      std::fprintf(stderr, "receive handshake states (steps):");
      for (int i = 0; i < kHandshakeStates; ++i) std::fprintf(stderr, " %s %d;", kNames[i], gHandshakeReached[i]);
      std::fprintf(stderr, "\n");
    }
    if (trace_)
      for (auto& p : ports_) {
        const auto& c = p->board->channel(p->channel).counters();
        std::fprintf(stderr, "%s chip: received %llu, overruns %llu, errors %llu, sent %llu\n", p->name.c_str(),
                     (unsigned long long)c.bytesReceived, (unsigned long long)c.overruns,
                     (unsigned long long)c.errors, (unsigned long long)c.bytesSent);
      }
  }

 private:
  static qx::sim::win9x::Settings Settings() {
    qx::sim::win9x::Settings s;
    s.arenaBytes = std::size_t{4} << 20;
    // Close polls the system time while the transmit queue drains (up to 250 ms without
    // progress); at the default 100 ns per service call that is 2.5 million polls, seconds
    // of host time under the sanitizers. A slower processor (1 us per call) keeps each run
    // short and changes nothing but the timing.
    s.callCost = kMicro;
    return s;
  }

  void addBoard(BoardModel model, int irq) {
    qx::sim::BoardConfig config;
    config.model = model;
    config.irq = irq;
    config.name = "board" + std::to_string(boards_.size());
    auto board = std::make_unique<Board>(platform_.scheduler(), platform_.lines(), config);
    const std::uint32_t phys = 0xFEB0'0000u + 0x1'0000u * static_cast<std::uint32_t>(boards_.size());
    platform_.bus().map(phys, board->pci().barLength, *board);
    auto& cm = platform_.configmg();
    const DEVNODE node = cm.createNode(cm.root(), std::string("PCI\\VEN_13A8&DEV_01") +
                                                      (model == BoardModel::XR17C154 ? "54" : "52") +
                                                      "\\BUS_00&DEV_0" + std::to_string(boards_.size()));
    CMCONFIG alloc{};
    alloc.wNumMemWindows = 1;
    alloc.dMemBase[0] = phys;
    alloc.dMemLength[0] = board->pci().barLength;
    alloc.wNumIRQs = 1;
    alloc.bIRQRegisters[0] = static_cast<BYTE>(irq);
    cm.setAllocConfig(node, alloc);
    boardPhys_.push_back(phys);
    boardNodes_.push_back(node);
    boards_.push_back(std::move(board));
  }

  void addPort(Board& board, int channel, const char* name, const std::uint8_t (&trigger)[4]) {
    const std::size_t b = static_cast<std::size_t>(&board == boards_[0].get() ? 0 : 1);
    auto& cm = platform_.configmg();
    const DEVNODE node = cm.createNode(boardNodes_[b], std::string("PCI20\\*PNP0501\\") + std::to_string(b) +
                                                           std::to_string(channel));
    CMCONFIG alloc{};
    alloc.wNumMemWindows = 1;
    alloc.dMemBase[0] = boardPhys_[b];
    alloc.dMemLength[0] = CHANNEL_BLOCK * static_cast<DWORD>(channel + 1);
    alloc.wNumIRQs = 1;
    alloc.bIRQRegisters[0] = static_cast<BYTE>(board.pci().irq);
    cm.setAllocConfig(node, alloc);
    platform_.registry().set(*cm.softwareKey(node, true), "TriggerLevel", REG_BINARY, trigger, 4);
    platform_.vcomm().initializePort(node, alloc.dMemBase[0], alloc.bIRQRegisters[0], name);

    auto port = std::make_unique<Port>();
    port->name = name;
    port->board = &board;
    port->channel = channel;
    qx::sim::ScriptedPeer::Options options;
    options.flow = qx::sim::ScriptedPeer::Flow::Hardware;
    options.holdAt = 512;
    options.obeyRts = true;
    peers_.push_back(std::make_unique<qx::sim::ScriptedPeer>(options));
    port->peer = peers_.back().get();
    cables_.push_back(std::make_unique<qx::sim::EndpointCable>(platform_.scheduler(), board.connector(channel),
                                                               *port->peer));
    port->cable = cables_.back().get();
    gPorts[gPortCount++] = port.get();
    ports_.push_back(std::move(port));
  }

  template <class R, class... Params, class... Args>
  R call(Port& p, R (*PORTFUNCTIONS::*slot)(PortData*, Params...), Args&&... args) {
    return platform_.vcomm().call(p.handle, slot, std::forward<Args>(args)...);
  }

  Buffer& keep(Port& p, std::size_t size) {
    p.buffers.push_back(platform_.buffer(std::max<std::size_t>(size, 1)));
    return p.buffers.back();
  }

  DWORD timeoutMs() { return in_.ConsumeIntegralInRange<DWORD>(0, 3) == 0 ? in_.ConsumeIntegralInRange<DWORD>(1, 60) : 0; }

  // --- steps -----------------------------------------------------------------------------
  void doStep(Port& p, int op) {
    if (!p.handle && op < 20 && op != 17) op = 0;  // port functions need an open port
    // Opening and closing (which also masks the shared line while the channel is shut
    // down), new queues, new settings (the channel's interrupts are off while it is
    // reprogrammed, and raising RTS again may let in more than the ring still holds) and
    // contention all lose what comes meanwhile, by design.
    if (op == 0 || op == 1 || op == 2 || op == 3 || op == 15 || op == 16) p.lossAllowed = true;
    switch (op) {
      case 0: open(p); break;
      case 1: setup(p); break;
      case 2: case 3: setCommState(p); break;
      case 4: case 5: write(p); break;
      case 6: case 7: read(p); break;
      case 8: escape(p); break;
      case 9: purge(p); break;
      case 10: {
        _COMSTAT stat{};
        DWORD errors = 0;
        call(p, &PORTFUNCTIONS::pPortClearError, in_.ConsumeBool() ? &stat : nullptr, &errors);
        if (errors & kLineErrorBits) p.rx.lineErrorReported();
        if (errors & CE_RXOVER) p.rx.lossReported();
        CHECK(stat.cbInque <= p.handle->QInSize || p.handle->QInSize == 0, p.name, stat.cbInque);
        break;
      }
      case 11: notifications(p); break;
      case 12: {
        const BYTE ch = in_.ConsumeIntegralInRange<BYTE>(0x00, 0x1F);
        const DWORD taken = call(p, &PORTFUNCTIONS::pPortTransmitChar, ch);
        // An immediate character sent while a short break's misframing lasts keeps the
        // line busy, and what follows it may arrive misframed as well. It goes out once
        // what the window covers has left, so the window grows by a character from its
        // end, not from now.
        if (taken && platform_.now() < p.txMisframedUntil) {
          p.tx.lineErrorReported();
          const Nanos charTime = p.board->connector(p.channel).deviceFormat().charTime();
          p.txMisframedUntil += charTime;
        }
        break;
      }
      case 13: queries(p); break;
      case 14: config(p); break;
      case 15: close(p, in_.ConsumeIntegralInRange<int>(0, 7) == 7); break;
      case 16: {  // contention: another owner takes the port or gives it back
        auto& vcomm = platform_.vcomm();
        if (vcomm.heldByDriver(p.name)) vcomm.takeByOtherOwner(p.name);
        else if (vcomm.heldByOtherOwner(p.name)) {
          otherOwnerKeeps_ = in_.ConsumeBool();
          vcomm.setOtherOwnerKeeps(otherOwnerKeeps_);
          if (in_.ConsumeBool()) vcomm.giveBack(p.name);
        }
        p.rx.lossReported();
        p.tx.lossReported();
        break;
      }
      case 17: {  // one of the next heap allocations fails, or the port record of the next reopen
        const bool heap = in_.ConsumeBool();
        const int nth = in_.ConsumeIntegralInRange<int>(1, 3);
        if (heap) platform_.faults().failNth(qx::sim::win9x::Site::Heap, nth);
        else failPortRecord_ = true;
        break;
      }
      case 18: case 19: {
        _DCB dcb{};
        call(p, &PORTFUNCTIONS::pPortGetCommState, &dcb);
        CHECK(std::memcmp(&dcb, &reinterpret_cast<PortRecord*>(p.handle)->Dcb, sizeof dcb) == 0, p.name);
        break;
      }
      // --- the world ---
      case 20: case 21: case 22: {  // the peer sends part of its count
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(1, 200);
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = Symbol(p.rx.offered++);
        p.peer->send(bytes);
        // A break injected on the cable may still lie ahead: whatever the peer sends
        // before it is over (and the character it cuts) can be garbled or lost.
        if (platform_.now() < p.inputDisturbedUntil) p.rx.lineErrorReported();
        peerSends(p, n);
        break;
      }
      case 23: {  // a control character from the peer: flow characters, ACK, ENQ, ETX, anything
        static const std::uint8_t kControls[] = {0x11, 0x13, 0x06, 0x05, 0x03, 0x00, 0x1A, 0x0D};
        const std::uint8_t c = in_.ConsumeBool() ? kControls[in_.ConsumeIntegralInRange<int>(0, 7)]
                                                 : in_.ConsumeIntegralInRange<std::uint8_t>(0, 0x1F);
        ++p.injected[c];
        p.peer->send(std::span<const std::uint8_t>(&c, 1));
        peerSends(p, 1);
        break;
      }
      case 24: {
        const Nanos length = in_.ConsumeIntegralInRange<Nanos>(10, 3000) * kMicro;
        p.peer->sendBreak(length);
        p.rx.lineErrorReported();  // a break delivers a character of its own
        // Queued behind what the peer still sends; shorter than a frame at a slow rate, it
        // is a glitch the receiver can take for a start bit.
        const Nanos start = std::max(platform_.now(), p.peerBusyUntil);
        p.peerBusyUntil = start + length;
        inputBroken(p, start, p.peerBusyUntil);
        break;
      }
      case 25: {
        static const Pin kPins[] = {Pin::CTS, Pin::DSR, Pin::DCD, Pin::RI};
        p.peer->setInput(kPins[in_.ConsumeIntegralInRange<int>(0, 3)], in_.ConsumeBool());
        break;
      }
      case 26: {  // the cable itself: a break held on the board's input
        const Nanos at = platform_.now() + in_.ConsumeIntegralInRange<Nanos>(0, 2000) * kMicro;
        const Nanos length = in_.ConsumeIntegralInRange<Nanos>(1, 2000) * kMicro;
        p.cable->injectBreak(0, at, length);
        // The character under way when the break ends is cut too.
        const Nanos cut = p.board->connector(p.channel).deviceFormat().charTime();
        p.inputDisturbedUntil = std::max(p.inputDisturbedUntil, at + length + cut);
        p.rx.lineErrorReported();
        inputBroken(p, at, at + length);
        break;
      }
      case 27:
        if (in_.ConsumeBool()) p.peer->stopReading(); else p.peer->resumeReading();
        break;
      default:
        platform_.advanceBy(in_.ConsumeIntegralInRange<Nanos>(0, 20'000) * kMicro);
        break;
    }
  }

  // The peer queues `n` characters. Those that go out back to back with a run that crossed
  // a break on the board's input (or during the break and the character it cuts) may each
  // arrive as a foreign character.
  void peerSends(Port& p, std::size_t n) {
    const Nanos now = platform_.now();
    const Nanos start = std::max(now, p.peerBusyUntil);
    p.peerBusyUntil = start + static_cast<Nanos>(n) * p.board->connector(p.channel).deviceFormat().charTime();
    if (now < p.misframedUntil && start <= p.misframedUntil) {
      p.rx.lineErrorReported();
      p.rx.misframedSent(n);
      p.misframedUntil = std::max(p.misframedUntil, p.peerBusyUntil);
    }
  }

  // A break holds the board's input at space from `from` to `to`: the characters the peer
  // still has on the wire behind it, and those it sends back to back with them, may arrive
  // misframed.
  void inputBroken(Port& p, Nanos from, Nanos to) {
    const Nanos charTime = p.board->connector(p.channel).deviceFormat().charTime();
    if (p.peerBusyUntil > from && charTime > 0)
      p.rx.misframedSent(std::min<std::uint64_t>((p.peerBusyUntil - from) / charTime + 1, p.rx.offered));
    p.misframedUntil = std::max({p.misframedUntil, to + charTime, p.peerBusyUntil});
  }

  void open(Port& p) {
    LONG error = 0;
    // A closed port is announced again (DriverControl) before it opens; its first list
    // allocation is the port record's, from PortList, which reports failure. (IrqList is
    // created without LF_ALLOC_ERROR: for it the system halts instead, so it is left alone.)
    const bool failRecord = failPortRecord_ && !p.handle && !hasRecord(p.name);
    if (failRecord) platform_.faults().failNth(qx::sim::win9x::Site::ListNode, 1);
    const auto opened = platform_.vcomm().open(p.name);
    if (failRecord) {
      platform_.faults().clear(qx::sim::win9x::Site::ListNode);
      failPortRecord_ = false;
    }
    error = opened.error;
    if (p.handle) {
      if (opened.port) Fail("an open port opened a second time", p.name);
      return;
    }
    if (!opened.port) {
      CHECK(error != 0, p.name);
      return;
    }
    p.handle = opened.port;
    p.leftToOtherOwner = false;  // the open programs the channel afresh
    p.openedAt = ++openSerial_;
    p.cells = platform_.buffer(16);
    p.rx.lossReported();  // what arrived while closed is gone
    p.tx.lossReported();
  }

  // Closing sends one byte through the loopback and waits up to 200 ms for it, and waits
  // for queued data as long as it drains; on a channel whose baud generator never ran, or
  // at a slow rate, that is seconds of polling. Mostly the queue is purged first and such a
  // port given a rate, which keeps the runs short; one close in eight goes ahead as it is,
  // with the queue purged only below 9600 bit/s (1024 bytes at 110 bit/s drain for 93 s).
  void close(Port& p, bool asItIs) {
    const PortRecord* r = reinterpret_cast<PortRecord*>(p.handle);
    const bool kept = platform_.vcomm().heldByOtherOwner(p.name) && otherOwnerKeeps_;
    if (!asItIs || r->Dcb.BaudRate < 9600) call(p, &PORTFUNCTIONS::pPortPurge, DWORD{0});
    if (!asItIs && !(r->OpenFlags & Configured)) {
      _DCB dcb = reinterpret_cast<PortRecord*>(p.handle)->Dcb;
      dcb.DCBLength = sizeof dcb;
      dcb.BaudRate = 115200;
      dcb.ByteSize = 8;
      dcb.Parity = 0;
      dcb.StopBits = 0;
      call(p, &PORTFUNCTIONS::pPortSetCommState, &dcb, DWORD{0x0001FFFF});
    }
    call(p, &PORTFUNCTIONS::pPortClose);
    p.handle = nullptr;
    p.leftToOtherOwner = kept;
    p.buffers.clear();  // the driver is done with every client buffer
    p.cells = Buffer();
    p.tx.lineErrorReported();  // close gives up draining after a while, maybe mid-character
    p.rx.lossReported();
  }

  void setup(Port& p) {
    static const DWORD kSizes[] = {0, 1, 2, 7, 16, 64, 100, 1024};
    const DWORD rx = kSizes[in_.ConsumeIntegralInRange<int>(0, 7)];
    const DWORD tx = kSizes[in_.ConsumeIntegralInRange<int>(0, 7)];
    BYTE* rxBuffer = in_.ConsumeBool() ? keep(p, rx).data() : nullptr;
    BYTE* txBuffer = in_.ConsumeBool() ? keep(p, tx).data() : nullptr;
    call(p, &PORTFUNCTIONS::pPortSetup, rxBuffer, rx, txBuffer, tx);
    p.rx.lossReported();  // setup empties the rings
    p.tx.lossReported();
  }

  // Whether the board holds a break, and the character time of the frame then.
  struct BreakWatch {
    bool on;
    Nanos charTime;
  };
  BreakWatch watchBreak(Port& p) {
    return {(reinterpret_cast<PortRecord*>(p.handle)->HoldFlags & BreakOn) != 0,
            p.board->connector(p.channel).deviceFormat().charTime()};
  }
  void breakMayHaveEnded(Port& p, const BreakWatch& before) {
    if (!before.on || (reinterpret_cast<PortRecord*>(p.handle)->HoldFlags & BreakOn)) return;
    const Nanos charTime = std::max(before.charTime, p.board->connector(p.channel).deviceFormat().charTime());
    p.txMisframedUntil = std::max(p.txMisframedUntil, platform_.now() + charTime);
    // What the driver held back while the break lasted goes out now, back to back behind
    // its end, and may arrive misframed like what is written in the window.
    const std::uint64_t waiting = p.handle->QOutCount + p.board->channel(p.channel).txCount();
    if (waiting > 0) {
      p.tx.lineErrorReported();
      p.tx.misframedSent(std::min(waiting, p.tx.offered));
      p.txMisframedUntil += static_cast<Nanos>(waiting) * charTime;
    }
  }

  void setCommState(Port& p) {
    static const DWORD kBauds[] = {110, 1200, 9600, 19200, 57600, 115200, 230400, 460800, 921600};
    _DCB dcb = reinterpret_cast<PortRecord*>(p.handle)->Dcb;
    dcb.DCBLength = sizeof dcb;
    dcb.BaudRate = in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? in_.ConsumeIntegral<DWORD>()
                                                                : kBauds[in_.ConsumeIntegralInRange<int>(0, 8)];
    dcb.BitMask = in_.ConsumeIntegral<DWORD>() & 0x0000FFFF;
    dcb.ByteSize = in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? in_.ConsumeIntegral<BYTE>()
                                                                : (in_.ConsumeBool() ? 7 : 8);
    dcb.Parity = in_.ConsumeIntegralInRange<BYTE>(0, 5);
    dcb.StopBits = in_.ConsumeIntegralInRange<BYTE>(0, 3);
    dcb.XonLim = in_.ConsumeIntegralInRange<DWORD>(0, 1100);
    dcb.XoffLim = in_.ConsumeIntegralInRange<DWORD>(0, 1100);
    dcb.XonChar = in_.ConsumeIntegralInRange<BYTE>(0, 0x1F);
    dcb.XoffChar = in_.ConsumeIntegralInRange<BYTE>(0, 0x1F);
    dcb.ErrorChar = in_.ConsumeIntegralInRange<BYTE>(0, 0x1F);
    dcb.EofChar = in_.ConsumeIntegralInRange<BYTE>(0, 0x1F);
    dcb.EvtChar1 = in_.ConsumeIntegral<BYTE>();
    dcb.EvtChar2 = in_.ConsumeIntegral<BYTE>();
    dcb.RlsTimeout = timeoutMs();
    dcb.CtsTimeout = timeoutMs();
    dcb.DsrTimeout = timeoutMs();
    const DWORD mask = in_.ConsumeBool() ? 0x0001FFFF : in_.ConsumeIntegral<DWORD>();
    const BreakWatch watch = watchBreak(p);
    const PortRecord* record = reinterpret_cast<PortRecord*>(p.handle);
    const bool wasConfigured = record->OpenFlags & Configured;
    const _DCB before = record->Dcb;
    const BOOL ok = call(p, &PORTFUNCTIONS::pPortSetCommState, &dcb, mask);
    breakMayHaveEnded(p, watch);
    if (trace_) {
      const _DCB& d = reinterpret_cast<PortRecord*>(p.handle)->Dcb;
      std::fprintf(stderr, "           settings (mask %#x): result %d; now %u bit/s, %u bits, parity %u, stop %u, "
                   "BitMask %#x, XonLim %u, XoffLim %u, chars %02x %02x %02x %02x %02x\n", mask, ok, d.BaudRate,
                   d.ByteSize, d.Parity, d.StopBits, d.BitMask, d.XonLim, d.XoffLim, d.XonChar, d.XoffChar,
                   d.ErrorChar, d.EofChar, d.EvtChar1);
    }
    // A character on the wire while the rate or frame changes arrives garbled,
    // and programming the FIFOs (the first settings of an open, or a new rate,
    // even one the mask leaves out) throws away what the receive FIFO holds.
    // Settings that keep both leave the line alone: every character arrives.
    const _DCB& after = record->Dcb;
    const bool lineKept = ok && wasConfigured && dcb.BaudRate == before.BaudRate &&
                          after.ByteSize == before.ByteSize && after.Parity == before.Parity &&
                          after.StopBits == before.StopBits;
    if (!lineKept) {
      p.rx.lineErrorReported();
      p.tx.lineErrorReported();
    }
  }

  void write(Port& p) {
    const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 300);
    Buffer& b = keep(p, n);
    for (std::size_t i = 0; i < n; ++i) b[i] = Symbol(p.tx.offered + i);
    const bool direct = !(reinterpret_cast<PortRecord*>(p.handle)->OpenFlags & TxQueuePresent);
    if (direct) p.tx.lossReported();  // a direct write drops a transfer under way
    DWORD written = 0xDEAD;
    const BOOL ok = call(p, &PORTFUNCTIONS::pPortWrite, b.data(), static_cast<DWORD>(n), &written);
    if (trace_)
      std::fprintf(stderr, "           write %zu%s from %llu: result %d, written %u, queued %u, last error %d\n", n,
                   direct ? " direct" : "", (unsigned long long)p.tx.offered, ok, written, p.handle->QOutCount,
                   static_cast<int>(p.handle->dwLastError));
    if (ok) {
      CHECK(written <= n, p.name, written, n);
      p.tx.offered += written;
      const Nanos now = platform_.now();
      if (written > 0 && now < p.txMisframedUntil) {
        p.tx.lineErrorReported();
        p.tx.misframedSent(written);
        // The characters go out behind those the window already covers, back to back
        // with them, so the window grows from its end (as for an immediate character).
        const Nanos charTime = p.board->connector(p.channel).deviceFormat().charTime();
        p.txMisframedUntil += static_cast<Nanos>(written) * charTime;
      }
    }
    if (!direct && p.buffers.size() > 64) p.buffers.pop_back();  // queued writes are copied
  }

  void read(Port& p) {
    const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 300);
    Buffer b = platform_.buffer(std::max<std::size_t>(n, 1));
    DWORD got = 0xDEAD;
    const std::uint64_t blindQueued = p.rxBlindQueued;
    const BOOL ok = call(p, &PORTFUNCTIONS::pPortRead, b.data(), static_cast<DWORD>(n), &got);
    const std::uint64_t blindRead = ok && got <= n ? std::min<std::uint64_t>(got, blindQueued) : 0;
    p.rxBlindQueued = blindQueued - blindRead;
    observe(p);
    if (trace_)
      std::fprintf(stderr, "           read %zu: result %d, got %u, left %u, errors %#x, last error %d\n", n, ok, got,
                   p.handle->QInCount, p.handle->dwCommError, static_cast<int>(p.handle->dwLastError));
    if (trace_) {
      const auto& c = p.board->channel(p.channel).counters();
      std::fprintf(stderr, "           chip: received %llu, overruns %llu, errors %llu; foreign allowed %d + %llu + %llu\n",
                   (unsigned long long)c.bytesReceived, (unsigned long long)c.overruns, (unsigned long long)c.errors,
                   p.rx.credit, (unsigned long long)p.rx.errorCredit, (unsigned long long)p.rx.misframed);
    }
    if (trace_ && ok && got <= n) {
      std::fprintf(stderr, "           bytes:");
      for (DWORD i = 0; i < got; ++i) std::fprintf(stderr, " %02x", b[i]);
      std::fprintf(stderr, "\n");
    }
    if (!ok) return;
    CHECK(got <= n, p.name, got, n);
    // Nothing read now, or nothing the ring took while the frame was narrower, can be
    // told from a symbol's low bits: skipped.
    const DWORD skipped = p.rx.blind ? got : static_cast<DWORD>(blindRead);
    for (DWORD i = 0; i < skipped; ++i)
      if (p.injected[b[i]] > 0) --p.injected[b[i]];
    if (skipped) p.rx.lossReported();
    for (DWORD i = skipped; i < got; ++i) {
      const std::uint8_t c = b[i];
      if (InAlphabet(c)) {
        auto ahead = Stream::Ahead::Unknown;
        if (i + Stream::kAligned <= got) {
          ahead = Stream::Ahead::InOrder;
          for (DWORD j = 1; j < Stream::kAligned; ++j)
            if (b[i + j] != Symbol(static_cast<std::uint64_t>(c - kFirst) + j)) ahead = Stream::Ahead::NotInOrder;
        }
        p.rx.accept(c, p.name, "read", ahead);
      } else if (p.injected[c] > 0) {
        --p.injected[c];
      } else if (!p.rx.spendForeign()) {
        Fail("read: a foreign character without a reported line error, a break on the line or a character the chip "
             "received with an error",
             p.name, c, p.rx.next);
      }
    }
  }

  void escape(Port& p) {
    static const DWORD kFunctions[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 34, 200};
    const DWORD function = in_.ConsumeIntegralInRange<int>(0, 7) == 0
                               ? in_.ConsumeIntegral<DWORD>()
                               : kFunctions[in_.ConsumeIntegralInRange<int>(0, 20)];
    DWORD inData = 0;
    if ((function & 0xFF) == 19 && in_.ConsumeBool()) inData = LinearOf(p.cells.data() + 8);  // receive-time cell
    DWORD out = 0;
    const BreakWatch watch = watchBreak(p);
    const BOOL ok = call(p, &PORTFUNCTIONS::pPortEscapeFunction, function, inData, in_.ConsumeBool() ? &out : nullptr);
    breakMayHaveEnded(p, watch);
    const DWORD code = function & 0xFF;
    if (trace_) std::fprintf(stderr, "           escape %#x: result %d\n", function, ok);
    // SETRTS raises RTS while the handshake may hold it down for a full ring; the
    // re-applied settings raise it too.
    if (code == 3 || code == 34) p.lossAllowed = true;
    if (code == 7 || code == 34) {  // reset, reapply: the wire is cut
      p.tx.lineErrorReported();
      p.rx.lineErrorReported();
    }
    // Break on (12) and off (13): what the transmitter shifts out while the line is held
    // at space is lost, and the character under way when it starts or ends is cut.
    if (code == 12 || code == 13) p.tx.lineErrorReported();
  }

  void purge(Port& p) {
    const DWORD queue = in_.ConsumeIntegralInRange<DWORD>(0, 2);
    call(p, &PORTFUNCTIONS::pPortPurge, queue == 2 ? in_.ConsumeIntegral<DWORD>() : queue);
    p.rx.lossReported();
    p.tx.lossReported();
  }

  void notifications(Port& p) {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        call(p, &PORTFUNCTIONS::pPortEnableNotification, in_.ConsumeBool() ? &Notify : nullptr, DWORD{7});
        break;
      case 1:
        call(p, &PORTFUNCTIONS::pPortSetReadCallBack, in_.ConsumeIntegralInRange<DWORD>(0, 1100),
             in_.ConsumeBool() ? &Notify : nullptr, DWORD{1});
        break;
      case 2:
        call(p, &PORTFUNCTIONS::pPortSetWriteCallBack, in_.ConsumeIntegralInRange<DWORD>(0, 1100),
             in_.ConsumeBool() ? &Notify : nullptr, DWORD{2});
        break;
      case 3:
        call(p, &PORTFUNCTIONS::pPortSetEventMask, in_.ConsumeIntegral<DWORD>(),
             in_.ConsumeBool() ? reinterpret_cast<DWORD*>(p.cells.data()) : nullptr);
        break;
      default: {
        DWORD events = 0;
        call(p, &PORTFUNCTIONS::pPortGetEventMask, in_.ConsumeIntegral<DWORD>(), &events);
        break;
      }
    }
  }

  void queries(Port& p) {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        _COMSTAT stat{};
        call(p, &PORTFUNCTIONS::pPortGetQueueStatus, &stat);
        break;
      }
      case 1: {
        DWORD status = 0;
        call(p, &PORTFUNCTIONS::pPortGetModemStatus, &status);
        break;
      }
      case 2: {
        COMMPROP prop{};
        call(p, &PORTFUNCTIONS::pPortGetProperties, &prop);
        break;
      }
      case 3:  // the contract asks for a byte's address (no null): a client's, or back to the header's
        call(p, &PORTFUNCTIONS::pPortSetModemStatusShadow,
             in_.ConsumeBool() ? p.cells.data() + 4 : &p.handle->bMSRShadow);
        break;
      default:
        call(p, &PORTFUNCTIONS::pPortGetError);
        break;
    }
  }

  void config(Port& p) {
    // The buffer is exactly as large as the caller says; the driver must not pass its end.
    const DWORD size = in_.ConsumeIntegralInRange<DWORD>(0, 64);
    Buffer b = platform_.buffer(std::max<DWORD>(size, 1));
    DWORD inout = size;
    if (in_.ConsumeBool()) {
      call(p, &PORTFUNCTIONS::pPortGetCommConfig, reinterpret_cast<COMMCONFIG*>(b.data()), &inout);
    } else {
      for (DWORD i = 0; i < size; ++i) b[i] = in_.ConsumeIntegral<BYTE>();
      p.lossAllowed = true;  // new settings
      call(p, &PORTFUNCTIONS::pPortSetCommConfig, reinterpret_cast<COMMCONFIG*>(b.data()), size);
      p.rx.lineErrorReported();
      p.tx.lineErrorReported();
    }
  }

  static bool hasRecord(const std::string& name) {
    for (auto* r = static_cast<PortRecord*>(List_Get_First(PortList)); r;
         r = static_cast<PortRecord*>(List_Get_Next(PortList, r)))
      if (r->PortNameCopy && name == r->PortNameCopy) return true;
    return false;
  }

  // --- observation -------------------------------------------------------------------------
  // Error bits the client can see count as reported losses; the peer's side is checked too.
  void observe(Port& p) {
    // Every character the chip received with an error may reach the reader as one foreign
    // character (the driver stores at most one character per received one).
    const std::uint64_t chipErrors = p.board->channel(p.channel).counters().errors;
    p.rx.chipErrorsCounted(chipErrors - p.chipErrorsGranted);
    p.chipErrorsGranted = chipErrors;
    if (!p.handle) return;
    const DWORD errors = p.handle->dwCommError;
    if (errors & kLineErrorBits) p.rx.lineErrorReported();
    if (errors & CE_RXOVER) p.rx.lossReported();
    // The symbols are 7-bit characters: while the line runs with 5 or 6 data bits (the
    // chip's LCR, which the stored _DCB need not match before the line format is applied),
    // or the driver masks received characters to fewer bits (RxDataMask follows the stored
    // character size, which may say 5 or 6 while the chip still runs another format), a
    // direction carries nothing comparable.
    const PortRecord* r = reinterpret_cast<const PortRecord*>(p.handle);
    const int bits = p.board->connector(p.channel).deviceFormat().dataBits;
    const bool rxBlind = bits < 7 || (r->RxDataMask & 0x7F) != 0x7F;
    uncomparable(p.rx, rxBlind);
    uncomparable(p.tx, bits < 7);
    p.rxBlindQueued = rxBlind ? r->Data.QInCount : std::min<std::uint64_t>(p.rxBlindQueued, r->Data.QInCount);
  }

  static void uncomparable(Stream& s, bool now) {
    s.blind = now;
    if (now) {
      s.lossReported();
    } else if (s.credit > 8) {
      s.credit = 8;
    }
  }

  void observe() {
    for (auto& p : ports_) {
      // The peer sends what it is given back to back except while RTS holds it back: its
      // plan slips by that time, and what it still has queued goes out no earlier than now.
      const Nanos held = p->peer->heldFor();
      if (held > p->peerHeldSeen) {
        const Nanos slip = held - p->peerHeldSeen;
        if (p->peerBusyUntil >= stepStart_) p->peerBusyUntil += slip;
        if (p->misframedUntil >= stepStart_) p->misframedUntil += slip;
      }
      p->peerHeldSeen = held;
      const Nanos charTime = p->board->connector(p->channel).deviceFormat().charTime();
      p->peerBusyUntil = std::max(p->peerBusyUntil, platform_.now() + static_cast<Nanos>(p->peer->queued()) * charTime);
      observe(*p);
      const auto& got = p->peer->received();
      // The frame changes within a step, so what arrived since the last check before the
      // direction became comparable again may have been framed either way.
      const bool blind = p->wireBlind || p->tx.blind;
      p->wireBlind = p->tx.blind;
      if (blind) {
        if (p->wireSeen < got.size()) p->tx.lossReported();
        p->wireSeen = got.size();
      }
      for (; p->wireSeen < got.size(); ++p->wireSeen) {
        const auto& c = got[p->wireSeen];
        if (trace_)
          std::fprintf(stderr, "           wire %s: %02x%s at %.3f ms\n", p->name.c_str(), c.data,
                       c.error() ? " (error)" : "", c.at / 1e6);
        if (c.error() || !InAlphabet(c.data)) {
          // Flow characters, immediate characters and ENQ/ETX are control characters; a
          // garbled one is a line error the settings change or break already announced,
          // or one of the characters the board wrote back to back behind a short break's
          // end: the peer's receiver, left inside the character the break began, takes a
          // start bit in the middle of a frame and stays off the frames while they follow
          // without a pause, so each of them may arrive garbled, mostly with a framing or
          // parity error, however many of them there are (as on the receive side).
          if ((c.error() || c.data > kLast) && !p->tx.spendForeign())
            Fail("wire: a garbled or foreign character", p->name, c.data, p->tx.next);
          continue;
        }
        p->tx.accept(c.data, p->name, "wire");
      }
    }
  }

  // --- receive handshake -------------------------------------------------------------------
  // What can still arrive once the driver lowers RTS at the high-water point: the rest of
  // the receive FIFO, the character the peer has under way, and the one whose store
  // reached the point.
  static constexpr DWORD kRtsHeadroom = FIFO_SIZE + 2;
  // The longest the interrupt service of an open, configured line may legitimately take to
  // reach a channel: the other channels' passes (each at most a FIFO's worth of characters),
  // their transmit fills and the interrupt latency. Only synchronous flow characters
  // (ruled out below) and shutting a channel down (a step that allows loss) take longer.
  static constexpr Nanos kServiceBound = kMilli;

  // The port's input flow control, with the peer obeying RTS, leaves no way to overflow
  // the receive ring from now on: RTS is the handshake line (the settings' own, not
  // disabled), the ring has room behind the high-water point and behind the release point
  // for all that can still come, and the line as it is now is either down with room for
  // what is still on its way (the FIFO and the character under way), or up with the
  // driver ready to lower it in time.
  bool rxHandshakeGuards(const Port& p) {
    if (!p.handle || platform_.vcomm().heldByOtherOwner(p.name)) return false;
    const auto* r = reinterpret_cast<const PortRecord*>(p.handle);
    const PortData& d = r->Data;
    if (!(r->OpenFlags & Configured) || (r->OpenFlags & Closing)) return false;
    if (!(r->RxHandshakeLines & MCR_RTS) || (r->Dcb.BitMask & (fRTSFlow | fRTSDisable)) != fRTSFlow) return false;
    if (d.LossByte & 1) return false;  // another owner had it
    // After the end-of-file character every character is dropped as an overflow, until the
    // port is opened again, whatever the binary bit says by now.
    if (r->PortFlags & EofReceived) return false;
    if (d.QInSize == 0 || d.QInAddr == 0) return false;
    // The ring may have been resized since the high-water point was computed.
    const std::uint64_t size = d.QInSize;
    const std::uint64_t high = std::max<std::uint64_t>(std::max<DWORD>(r->XoffPoint, 1), r->Dcb.XonLim);
    if (high + kRtsHeadroom > size) return false;
    const auto& channel = p.board->channel(p.channel);
    if (channel.loopback()) return false;
    const std::uint64_t pending = d.QInCount + channel.rxCount();
    if (p.peer->boardOutput(Pin::RTS))
      return !(r->HoldFlags & RxLinesLowered) && std::max<std::uint64_t>(pending, high) + kRtsHeadroom <= size;
    return pending + 1 <= size;
  }

  // Beyond that, the receive FIFO cannot overrun when the interrupt service reaches the
  // channel before it fills: the characters between the trigger level and a full FIFO
  // (one without FIFO) take longer than the service can. Not while any channel of the
  // line sends flow characters synchronously (XOFF at the high-water point, the ACK of
  // the ENQ/ACK and ETX/ACK protocols): that waits, with interrupts off, for the transmit
  // FIFO to drain at its own rate. Nor while a channel of the line raises interrupts the
  // driver does not claim: one another owner holds (the dispatch declines it), or one a
  // close left to another owner that kept it. The other owner here services nothing, so
  // its first cause holds the level line asserted, and after a storm of unclaimed
  // interrupts the platform masks the line, at any moment of a step, for every channel on it.
  bool rxServedInTime(const Port& p) {
    const auto* r = reinterpret_cast<const PortRecord*>(p.handle);
    const int irq = r->IrqNumber;
    if (platform_.vpicd().masked(irq)) return false;
    for (auto& q : ports_)
      if (q->board->pci().irq == irq &&
          (q->leftToOtherOwner || (q->handle && platform_.vcomm().heldByOtherOwner(q->name))))
        return false;
    for (auto& q : ports_) {
      if (!q->handle) continue;
      const auto* o = reinterpret_cast<const PortRecord*>(q->handle);
      if (o->IrqNumber != irq) continue;
      const DWORD bits = o->Dcb.BitMask;
      if ((bits & fInX) || ((bits & fOutX) && (bits & (fEnqAck | fEtxAck)))) return false;
    }
    const bool fifo = !(r->PortFlags & (NoFifo | FifoOff));
    const std::uint64_t trigger = std::clamp<std::uint64_t>(r->RxTriggerLevel > FIFO_SIZE ? 0x33 : r->RxTriggerLevel, 1,
                                                            FIFO_SIZE);
    const std::uint64_t held = p.board->channel(p.channel).rxCount();
    const std::uint64_t capacity = fifo ? FIFO_SIZE : 1;
    if (held >= capacity) return false;
    const std::uint64_t slack = capacity + 1 - std::max(held, fifo ? trigger : 1);
    const Nanos charTime = p.board->connector(p.channel).deviceFormat().charTime();
    return static_cast<Nanos>(slack) * charTime >= kServiceBound;
  }

  void countReached(const Port& p, bool served) {
    const auto* r = reinterpret_cast<const PortRecord*>(p.handle);
    const PortData& d = r->Data;
    Reached(Guarded);
    if (served) Reached(Served);
    if (d.QInCount >= r->XoffPoint) Reached(Engaged);
    if (r->HoldFlags & RxLinesLowered) Reached(LinesLowered);
    else if (p.rxLowered) Reached(Released);
    if (p.peer->queued() > 0 && !p.peer->boardOutput(Pin::RTS)) Reached(PeerHeld);
    if (d.QInCount + 2 * kRtsHeadroom > d.QInSize) Reached(NearlyFull);
    if (served && p.board->channel(p.channel).rxCount() >= std::max<BYTE>(r->RxTriggerLevel, 1)) Reached(FifoAtTrigger);
    if (r->Dcb.BitMask & fInX) Reached(WithXonXoff);
    if (r->TxHandshakeLines) Reached(WithOutputHandshake);
    for (auto& q : ports_)
      if (q.get() != &p && q->rxGuarded && q->board->pci().irq == p.board->pci().irq) Reached(BothPortsOfLine);
    Reached(FillQuarter0 + static_cast<int>(std::min<std::uint64_t>(3, std::uint64_t{d.QInCount} * 4 / d.QInSize)));
  }

  // A loss in this step is a finding when the state at the end of the last one ruled it
  // out and the step did nothing that allows one. The state after the loss cannot
  // speak for itself: the ring is full then.
  void checkReceiveHandshake() {
    for (auto& p : ports_) {
      const bool guarded = rxHandshakeGuards(*p);
      const bool served = guarded && rxServedInTime(*p);
      const bool rxOver = p->handle && (p->handle->dwCommError & CE_RXOVER);
      const std::uint64_t overruns = p->board->channel(p->channel).counters().overruns;
      // Closing, opening or taking a port masks its interrupt line, which the other
      // channels of the line share; new settings on one of them may switch on the
      // synchronous flow characters.
      const bool lineDisturbed = std::any_of(ports_.begin(), ports_.end(), [&](auto& q) {
        return q->lossAllowed && q->board->pci().irq == p->board->pci().irq;
      });
      // A peer's control character may have been the end-of-file character.
      const bool eof = p->handle && (reinterpret_cast<const PortRecord*>(p->handle)->PortFlags & EofReceived);
      // A break held on the input delivers a character of its own whatever RTS says, and a
      // receiver out of step with a run of characters may take them for more than were sent.
      const bool noise = stepStart_ < std::max(p->inputDisturbedUntil, p->misframedUntil);
      if (trace_ && (guarded != p->rxGuarded || served != p->rxServed))
        std::fprintf(stderr, "           %s: receive handshake %s%s\n", p->name.c_str(),
                     guarded ? "rules out overflow" : "does not rule out overflow",
                     served ? " and overrun" : "");
      if (p->rxGuarded && !p->lossAllowed && !eof && !noise && rxOver && !p->rxOverBefore)
        Fail("receive handshake: the ring overflowed with RTS flow control and room to spare", p->name,
             p->handle->QInCount, p->handle->QInSize);
      if (p->rxServed && !lineDisturbed && !noise && overruns != p->overrunsBefore)
        Fail("receive handshake: the chip overran with RTS flow control and time to spare", p->name,
             overruns - p->overrunsBefore, p->handle ? p->handle->QInCount : 0);
      if (guarded) countReached(*p, served);
      p->rxGuarded = guarded;
      p->rxServed = served;
      p->rxLowered = guarded && (reinterpret_cast<const PortRecord*>(p->handle)->HoldFlags & RxLinesLowered);
      p->rxOverBefore = rxOver;
      p->overrunsBefore = overruns;
    }
  }

  // --- invariants ----------------------------------------------------------------------------
  void checkRing(const std::string& who, DWORD size, DWORD count, DWORD get, DWORD put, const char* ring) {
    if (size == 0) return;
    if (count > size) Fail(ring, who, count, size);
    if (get >= size || put >= size) Fail(ring, who, get, put);
    if (put != (get + count) % size) Fail(ring, who, put, (get + count) % size);
  }

  void checkInvariants() {
    std::vector<PortRecord*> records;
    for (auto* r = static_cast<PortRecord*>(List_Get_First(PortList)); r;
         r = static_cast<PortRecord*>(List_Get_Next(PortList, r)))
      records.push_back(r);
    std::vector<IrqLine*> lines;
    for (auto* l = static_cast<IrqLine*>(List_Get_First(IrqList)); l; l = static_cast<IrqLine*>(List_Get_Next(IrqList, l)))
      lines.push_back(l);

    for (PortRecord* r : records) {
      const std::string who = r->PortNameCopy ? r->PortNameCopy : "(no name)";
      const PortData& d = r->Data;
      checkRing(who, d.QInSize, d.QInCount, d.QInGet, d.QInPut, "receive ring");
      if (r->OpenFlags & TxQueuePresent) checkRing(who, d.QOutSize, d.QOutCount, d.QOutGet, d.QOutPut, "transmit ring");
      if (r->BoardRegs == 0) {
        // Announced without a register window (its resources could not be found): such a
        // port has no channel and never opens.
        CHECK(r->ChannelRegs == 0 && r->Int0Bit == 0 && r->IrqHandle == 0, who, r->ChannelRegs, r->Int0Bit);
      } else {
        const DWORD offset = r->ChannelRegs - r->BoardRegs;
        CHECK(offset % CHANNEL_BLOCK == 0 && offset / CHANNEL_BLOCK < 4, who, offset);
        CHECK(r->Int0Bit == (1u << (offset / CHANNEL_BLOCK)), who, r->Int0Bit);
      }
      CHECK(r->FifoControlBits == r->RxTriggerLevel, who, r->FifoControlBits, r->RxTriggerLevel);
      CHECK(std::count(lines.begin(), lines.end(), r->IrqLinePtr) == 1, who);
      CHECK(r->IrqLinePtr->Irq == r->IrqNumber, who, r->IrqLinePtr->Irq, r->IrqNumber);

      const Port* mine = nullptr;
      for (auto& p : ports_)
        if (p->name == who) mine = p.get();
      CHECK(mine != nullptr, who);
      CHECK(std::count_if(records.begin(), records.end(),
                          [&](PortRecord* o) { return o->PortNameCopy && who == o->PortNameCopy; }) == 1,
            who);
      const bool open = mine->handle == &r->Data;
      if (open) {
        CHECK(r->IrqHandle != 0 && r->IrqHandle == r->IrqLinePtr->IrqHandle, who, r->IrqHandle);
      } else {
        CHECK(r->IrqHandle == 0, who, r->IrqHandle);
      }
    }
    for (auto& p : ports_)
      if (p->handle) CHECK(std::count(records.begin(), records.end(), reinterpret_cast<PortRecord*>(p->handle)) == 1, p->name);

    for (IrqLine* l : lines) {
      std::vector<Port*> expected;
      for (auto& p : ports_)
        if (p->handle && reinterpret_cast<PortRecord*>(p->handle)->IrqNumber == l->Irq) expected.push_back(p.get());
      std::sort(expected.begin(), expected.end(), [](Port* a, Port* b) { return a->openedAt < b->openedAt; });
      std::vector<PortData*> chain;
      for (PortRecord* r = l->FirstOpenPort; r && chain.size() <= 8; r = r->NextOnIrq) chain.push_back(&r->Data);
      const std::string who = "IRQ " + std::to_string(l->Irq);
      CHECK(chain.size() == expected.size(), who, chain.size(), expected.size());
      for (std::size_t i = 0; i < chain.size(); ++i) CHECK(chain[i] == expected[i]->handle, who, i);
      CHECK(l->OpenCount == expected.size(), who, l->OpenCount, expected.size());
      CHECK((l->OpenCount > 0) == (l->IrqHandle != 0) || l->OpenCount == 0, who, l->IrqHandle);
      CHECK(std::count_if(lines.begin(), lines.end(), [&](IrqLine* o) { return o->Irq == l->Irq; }) == 1, who);
    }
  }

  Platform platform_;
  qx::sim::win9x::CurrentPlatform current_;
  FuzzedDataProvider& in_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::uint32_t> boardPhys_;
  std::vector<DEVNODE> boardNodes_;
  std::vector<std::unique_ptr<qx::sim::ScriptedPeer>> peers_;
  std::vector<std::unique_ptr<qx::sim::Cable>> cables_;  // after the peers: destroyed first
  std::vector<std::unique_ptr<Port>> ports_;
  std::uint64_t openSerial_ = 0;
  bool failPortRecord_ = false;
  bool otherOwnerKeeps_ = false;  // as last handed to Vcomm::setOtherOwnerKeeps
  Nanos stepStart_ = 0;
  // PORT_SEQUENCE_TRACE=1 prints each step, to read a finding's program.
  bool trace_ = std::getenv("PORT_SEQUENCE_TRACE") != nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Machine machine(in);
  machine.run();
  return 0;
}
