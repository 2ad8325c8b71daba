// XR17C15x register map as the chip decodes it: channel registers at 0x200 × n,
// the global block inside channel 0's block from 0x80.
#pragma once
#include <cstdint>

namespace qx::sim::xr {

constexpr std::uint32_t kChannelStride = 0x200;
constexpr std::uint32_t kChannelRegs = 0x10;

// Channel registers (offset from the channel base).
enum Reg : std::uint8_t {
  RHR = 0x0, THR = 0x0, DLL = 0x0,
  IER = 0x1, DLM = 0x1,
  ISR = 0x2, FCR = 0x2,
  LCR = 0x3,
  MCR = 0x4,
  LSR = 0x5,
  MSR = 0x6,
  SPR = 0x7,
  FCTR = 0x8,
  EFR = 0x9,
  TXCNT = 0xA, TXTRG = 0xA,
  RXCNT = 0xB, RXTRG = 0xB,
  XOFF1 = 0xC, XOFF2 = 0xD, XON1 = 0xE, XON2 = 0xF,
};

// Global registers (offset from the board base).
enum GlobalReg : std::uint32_t {
  INT0 = 0x80, INT1 = 0x81, INT2 = 0x82, INT3 = 0x83,
  TIMERCNTL = 0x84, TIMER = 0x85, TIMERLSB = 0x86, TIMERMSB = 0x87,
  MODE8X = 0x88, REGA = 0x89, RESET = 0x8A, SLEEP = 0x8B, DREV = 0x8C, DVID = 0x8D,
  REGB = 0x8E, MPIOINT = 0x8F,
  MPIOLVL = 0x90, MPIO3T = 0x91, MPIOINV = 0x92, MPIOSEL = 0x93,
  kGlobalFirst = 0x80, kGlobalLast = 0x93,
};

constexpr std::uint8_t IER_RDI = 0x01;   // receive data / time-out
constexpr std::uint8_t IER_THRI = 0x02;  // THR empty
constexpr std::uint8_t IER_RLSI = 0x04;  // receiver line status
constexpr std::uint8_t IER_MSI = 0x08;   // modem status

constexpr std::uint8_t ISR_NONE = 0x01;
constexpr std::uint8_t ISR_RLS = 0x06;
constexpr std::uint8_t ISR_RDA = 0x04;
constexpr std::uint8_t ISR_TIMEOUT = 0x0C;
constexpr std::uint8_t ISR_THRE = 0x02;
constexpr std::uint8_t ISR_MSR = 0x00;
constexpr std::uint8_t ISR_FIFOS = 0xC0;

constexpr std::uint8_t FCR_ENABLE = 0x01;
constexpr std::uint8_t FCR_CLEAR_RX = 0x02;
constexpr std::uint8_t FCR_CLEAR_TX = 0x04;

constexpr std::uint8_t LCR_WLEN = 0x03;
constexpr std::uint8_t LCR_STOP = 0x04;
constexpr std::uint8_t LCR_PARITY = 0x08;
constexpr std::uint8_t LCR_EVEN = 0x10;
constexpr std::uint8_t LCR_STICK = 0x20;
constexpr std::uint8_t LCR_BREAK = 0x40;
constexpr std::uint8_t LCR_DLAB = 0x80;

constexpr std::uint8_t MCR_DTR = 0x01;
constexpr std::uint8_t MCR_RTS = 0x02;
constexpr std::uint8_t MCR_OUT1 = 0x04;
constexpr std::uint8_t MCR_OUT2 = 0x08;
constexpr std::uint8_t MCR_LOOP = 0x10;
constexpr std::uint8_t MCR_PRESCALER = 0x80;

constexpr std::uint8_t LSR_DR = 0x01;
constexpr std::uint8_t LSR_OE = 0x02;
constexpr std::uint8_t LSR_PE = 0x04;
constexpr std::uint8_t LSR_FE = 0x08;
constexpr std::uint8_t LSR_BI = 0x10;
constexpr std::uint8_t LSR_THRE = 0x20;
constexpr std::uint8_t LSR_TEMT = 0x40;
constexpr std::uint8_t LSR_FIFOERR = 0x80;

constexpr std::uint8_t MSR_DCTS = 0x01;
constexpr std::uint8_t MSR_DDSR = 0x02;
constexpr std::uint8_t MSR_TERI = 0x04;
constexpr std::uint8_t MSR_DDCD = 0x08;
constexpr std::uint8_t MSR_CTS = 0x10;
constexpr std::uint8_t MSR_DSR = 0x20;
constexpr std::uint8_t MSR_RI = 0x40;
constexpr std::uint8_t MSR_DCD = 0x80;

constexpr std::uint8_t FCTR_TABLE = 0xC0;
constexpr std::uint8_t FCTR_TABLE_D = 0xC0;

constexpr std::uint8_t EFR_ENHANCED = 0x10;

}  // namespace qx::sim::xr
