// Writes a short trace of two channels joined by a null-modem cable, for looking at
// the wire in GTKWave or PulseView: modem handshake, three characters, the receiving
// channel's interrupt served a few microseconds later, and a break.
//
//   qx_board_trace_demo out.vcd
#include <cstdio>

#include "sim/board/board.h"
#include "sim/board/registers.h"
#include "sim/board/vcd_trace.h"

using namespace qx::sim;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.vcd\n", argv[0]);
    return 2;
  }
  Scheduler sched;
  InterruptLines lines;
  Board board(sched, lines, BoardConfig{.name = "b0"});
  NullModemCable cable(sched, board.connector(0), board.connector(1));
  const Nanos end = 700 * kMicro;
  VcdTrace trace(sched, 0, end);
  for (int n : {0, 1}) trace.addConnector(board.connector(n).name(), board.connector(n));
  trace.add("b0_irq", board.interruptLine());

  auto wr = [&](int ch, std::uint8_t reg, std::uint8_t v) { board.write8(ch * xr::kChannelStride + reg, v); };
  auto rd = [&](int ch, std::uint8_t reg) { return board.read8(ch * xr::kChannelStride + reg); };
  for (int ch : {0, 1}) {
    wr(ch, xr::LCR, xr::LCR_DLAB);
    wr(ch, xr::DLL, 8);  // 115200
    wr(ch, xr::LCR, 0x03);
    wr(ch, xr::FCTR, xr::FCTR_TABLE_D);
    wr(ch, xr::RXTRG, 1);
    wr(ch, xr::FCR, xr::FCR_ENABLE);
  }
  wr(1, xr::IER, xr::IER_RDI | xr::IER_RLSI | xr::IER_MSI);
  // A stand-in for an interrupt handler: 5 µs after the line rises, serve channel 1.
  lines.watch([&](int, bool asserted) {
    if (!asserted) return;
    sched.after(5 * kMicro, [&] {
      while (!(rd(1, xr::ISR) & 0x01)) {
        rd(1, xr::LSR);
        while (rd(1, xr::LSR) & xr::LSR_DR) rd(1, xr::RHR);
        rd(1, xr::MSR);
      }
    });
  });

  sched.advanceTo(30 * kMicro);
  wr(1, xr::MCR, xr::MCR_DTR | xr::MCR_RTS);
  wr(0, xr::MCR, xr::MCR_DTR | xr::MCR_RTS);
  sched.advanceTo(60 * kMicro);
  for (char c : {'H', 'i', '!'}) wr(0, xr::THR, static_cast<std::uint8_t>(c));
  sched.advanceTo(400 * kMicro);
  wr(0, xr::LCR, 0x03 | xr::LCR_BREAK);
  sched.advanceTo(600 * kMicro);
  wr(0, xr::LCR, 0x03);
  sched.advanceTo(end);
  trace.writeFile(argv[1]);
  return 0;
}
