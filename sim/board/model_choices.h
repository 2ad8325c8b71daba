// Where the chip's documentation is silent or sources disagree, the board model has
// to pick a behaviour. Every such pick lives here, so a driver that depends on one
// can be traced back to it.
#pragma once
#include <array>
#include <cstdint>

namespace qx::sim::choice {

// Window decoding. The four-channel part decodes 2048 bytes, the two-channel part
// 1024 (the enumerator then makes two children for it). Inside a channel's
// 0x200-byte block, offsets the chip does not implement read 0x00; anything past the
// decoded window, or on a board that has been removed, reads 0xFF (nobody drives the
// bus). Writes to either are ignored.
constexpr std::uint32_t kWindow154 = 2048;
constexpr std::uint32_t kWindow152 = 1024;
constexpr std::uint8_t kUnimplementedRead = 0x00;
constexpr std::uint8_t kFloatingBusRead = 0xFF;

// Global block: DREV and DVID return fixed values; 8XMODE, REGA, SLEEP, the timer
// and MPIO registers keep what is written and have no effect on timing. RESET
// accepts writes and reads 0 (it is self-clearing on the chip). INT1..INT3 carry
// each channel's three cause bits (ISR bits 3..1), channel 0 lowest.
constexpr std::uint8_t kDrev = 0x03;
constexpr std::uint8_t kDvid152 = 0x22;
constexpr std::uint8_t kDvid154 = 0x24;

// Power-up values. The divisor is 0, so the baud generator stands still until a
// driver programs it.
constexpr std::uint16_t kResetDivisor = 0;

// Interrupt priority. Some sources rank the receive time-out with receive data; the
// model reports the time-out (0x0C) above receive data (0x04), never both.
// Order: line status, time-out, receive data, THR empty, modem status.

// Receive time-out: four character times (of the current line format) of silence —
// no character received and no RHR read — with data waiting. The data sheet's
// "plus 12 bits" is left out. Once raised, the time-out stays until RHR is read
// (or nothing waits any more); characters arriving meanwhile do not clear it.
constexpr int kTimeoutChars = 4;

// THR empty in FIFO mode is raised each time a byte leaves the transmit FIFO for the
// shift register and fewer than the trigger level remain (with a trigger of 1 that
// is "the FIFO became empty", as on a 16550), and when the transmit FIFO is reset.
// A trigger level of 0 acts as 1; levels above 64 act as 64.
constexpr int kMinTrigger = 1;
constexpr int kMaxTrigger = 64;

// Trigger tables A to C (FCTR bits 7:6 = 00, 01, 10), selected by FCR bits 7:6 (RX)
// and 5:4 (TX). The driver only uses table D; these follow the family's tables as
// far as the sources agree. Table A's transmit trigger is "FIFO empty".
constexpr std::array<std::array<int, 4>, 3> kRxTriggerTable{{{1, 4, 8, 14}, {8, 16, 24, 28}, {8, 16, 56, 60}}};
constexpr std::array<std::array<int, 4>, 3> kTxTriggerTable{{{1, 1, 1, 1}, {16, 8, 24, 30}, {8, 16, 32, 56}}};

// Overrun without FIFOs (16450 mode): the new character overwrites the holding
// register. With FIFOs the arriving character is lost and the FIFO kept. OE shows in
// LSR at once and stays until LSR is read.
// Reading RHR with nothing received returns the last character read again.

// Writing THR while the transmit FIFO (or, without FIFOs, the holding register) is
// full loses the written byte; what waits is kept. The channel counts such writes.
// Without FIFOs, TXCNT and RXCNT count the holding registers (0 or 1).
// IER bits 4 to 7 read back only with EFR bit 4 set (the sources name 5 to 7 as the
// extended causes; bit 4 is gated with them).

// Loopback: besides routing TX to the own receiver and the modem outputs to the
// modem inputs, the connector's TX pin idles at mark and its RTS and DTR pins are
// released, as on a 16550.

// Break received: the receiver samples space at every bit position of a frame,
// including the stop bit; it stores one 0x00 with BI and FE and then waits for the
// line to return to mark before looking for a start bit. After a framing error
// without break it takes the low stop bit as the next start bit (16550 resync).

// Bit errors injected on a cable hit data, parity and stop bits, not the start bit,
// so that they show as wrong data, parity or framing errors rather than as lost
// characters.

// A loopback plug joins TX to RX, RTS to CTS and DTR to DSR and DCD; RI stays open.
// An unplugged or open connector's RX input reads mark and its modem inputs read
// deasserted.

}  // namespace qx::sim::choice
