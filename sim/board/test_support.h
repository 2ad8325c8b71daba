// Shared pieces of the board tests: a machine of one clock, the interrupt lines and
// boards, and register access the way a driver would do it.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "sim/board/board.h"
#include "sim/board/endpoint.h"
#include "sim/board/registers.h"

namespace qx::sim::test {

class BoardTest : public ::testing::Test {
 protected:
  Scheduler sched;
  InterruptLines lines;
  std::unique_ptr<Board> board =
      std::make_unique<Board>(sched, lines, BoardConfig{BoardModel::XR17C154, kKnownSubsystemIds[0], 0, 10, "b0"});

  std::uint8_t rd(int ch, std::uint8_t reg) { return board->read8(ch * xr::kChannelStride + reg); }
  void wr(int ch, std::uint8_t reg, std::uint8_t v) { board->write8(ch * xr::kChannelStride + reg, v); }

  // Divisor, frame format and prescaler, the way a driver applies a line setting.
  void setLine(int ch, std::uint16_t divisor, std::uint8_t lcr, bool prescaler = false) {
    wr(ch, xr::LCR, static_cast<std::uint8_t>(lcr | xr::LCR_DLAB));
    wr(ch, xr::DLL, static_cast<std::uint8_t>(divisor & 0xFF));
    wr(ch, xr::DLM, static_cast<std::uint8_t>(divisor >> 8));
    wr(ch, xr::LCR, lcr);
    const std::uint8_t mcr = rd(ch, xr::MCR);
    wr(ch, xr::MCR, static_cast<std::uint8_t>(prescaler ? (mcr | xr::MCR_PRESCALER) : (mcr & ~xr::MCR_PRESCALER)));
  }
  // FIFOs on with trigger table D.
  void fifoOn(int ch, std::uint8_t rxtrg, std::uint8_t txtrg) {
    wr(ch, xr::FCTR, xr::FCTR_TABLE_D);
    wr(ch, xr::RXTRG, rxtrg);
    wr(ch, xr::TXTRG, txtrg);
    wr(ch, xr::FCR, xr::FCR_ENABLE | xr::FCR_CLEAR_RX | xr::FCR_CLEAR_TX);
  }
  std::uint8_t cause(int ch) { return board->channel(ch).peekIsr() & 0x0F; }

  // Runs events one at a time until pred holds; false if the queue runs dry or the
  // next event lies beyond `limit`.
  template <class Pred>
  bool runUntil(Pred pred, Nanos limit) {
    while (!pred()) {
      auto next = sched.nextDue();
      if (!next || *next > limit) return false;
      sched.runNext();
    }
    return true;
  }
};

}  // namespace qx::sim::test
