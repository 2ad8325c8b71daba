// XR17C152 / XR17C154 register map as the port driver uses it. Every register
// is one byte; a channel's registers lie at BoardRegs + 0x200 * channel, and the
// global interrupt register INT0 lies inside channel 0's block.
#pragma once

#include "platform/types.h"

// --- Board window ------------------------------------------------------------
enum : DWORD {
  BOARD_WINDOW_LENGTH = 2048,  // mapped for every board, two or four channels
  CHANNEL_BLOCK = 0x200,       // bytes per channel block
  REG_INT0 = 0x80,             // global: bit n = channel n has an interrupt pending
  MAP_FLAGS = 0x80,            // _MapPhysToLinear flags for the register window
};

// --- Channel registers (offsets from ChannelRegs) -----------------------------
enum : DWORD {
  REG_RHR = 0x00,    // read: received character
  REG_THR = 0x00,    // write: character to send
  REG_DLL = 0x00,    // divisor latch low, while LCR_DLAB
  REG_DLM = 0x01,    // divisor latch high, while LCR_DLAB
  REG_IER = 0x01,
  REG_ISR = 0x02,    // read
  REG_FCR = 0x02,    // write
  REG_LCR = 0x03,
  REG_MCR = 0x04,
  REG_LSR = 0x05,
  REG_MSR = 0x06,
  REG_FCTR = 0x08,
  REG_EFR = 0x09,
  REG_TXCNT = 0x0A,  // read: bytes in the transmit FIFO
  REG_TXTRG = 0x0A,  // write: transmit trigger level
  REG_RXTRG = 0x0B,  // write: receive trigger level
};

// IER: interrupt causes the channel may raise.
enum : BYTE {
  IER_RDI = 0x01,   // receive data (and receive time-out)
  IER_THRI = 0x02,  // transmit holding register empty
  IER_RLSI = 0x04,  // receiver line status
  IER_MSI = 0x08,   // modem status
};

// ISR: bit 0 clear while a cause is pending; bits 2..1 select the cause.
enum : BYTE {
  ISR_NO_INT = 0x01,
  ISR_ID_MASK = 0x06,
  ISR_ID_MODEM = 0x00,
  ISR_ID_THRE = 0x02,
  ISR_ID_RDA = 0x04,   // also with bit 3 for the receive time-out (0x0C)
  ISR_ID_RLS = 0x06,
  ISR_TIMEOUT = 0x08,
  ISR_PRESENCE_MASK = 0x30,  // must read 0 on a present UART
  ISR_FIFOS_ON = 0x80,
  ISR_FIFOS_PRESENT = 0xC0,
};

// FCR.
enum : BYTE {
  FCR_ENABLE = 0x01,
  FCR_CLEAR_RX = 0x02,
  FCR_CLEAR_TX = 0x04,
  FCR_ENABLE_AND_RESET = 0x07,
  FCR_CLOSE_FIFOS_ON = 0x87,  // left on at close when they were on at open
};

// LCR.
enum : BYTE {
  LCR_WLEN_MASK = 0x03,  // word length - 5
  LCR_STOP = 0x04,
  LCR_PARITY_MASK = 0x38,
  LCR_PARITY_ENABLE = 0x08,
  LCR_BREAK = 0x40,
  LCR_DLAB = 0x80,
};

// MCR.
enum : BYTE {
  MCR_DTR = 0x01,
  MCR_RTS = 0x02,
  MCR_OUT1 = 0x04,
  MCR_OUT2 = 0x08,
  MCR_LOOP = 0x10,
  MCR_PRESCALER = 0x80,          // clock divided by 4
  MCR_KEEP_AT_CLOSE = 0x83,      // DTR, RTS and the prescaler survive close
};

// LSR.
enum : BYTE {
  LSR_DR = 0x01,
  LSR_OE = 0x02,
  LSR_PE = 0x04,
  LSR_FE = 0x08,
  LSR_BI = 0x10,
  LSR_THRE = 0x20,
  LSR_TEMT = 0x40,
  LSR_FIFO_ERROR = 0x80,
  LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE,
  LSR_TX_IDLE = LSR_THRE | LSR_TEMT,
};

// MSR: change bits below, line states above.
enum : BYTE {
  MSR_DCTS = 0x01,
  MSR_DDSR = 0x02,
  MSR_TERI = 0x04,
  MSR_DDCD = 0x08,
  MSR_CTS = 0x10,
  MSR_DSR = 0x20,
  MSR_RI = 0x40,
  MSR_DCD = 0x80,  // RLSD
  MSR_LINES = 0xF0,
  MSR_CHANGES = 0x0F,
};

// FCTR bits 7..6 = 11: trigger table D, levels from TXTRG / RXTRG.
enum : BYTE { FCTR_TRIGGER_TABLE_D = 0xC0 };
// EFR bit 4: enhanced functions (the trigger registers among them).
enum : BYTE { EFR_ENHANCED = 0x10 };

// --- Clock --------------------------------------------------------------------
enum : DWORD {
  UART_MAX_BAUD = 921600,  // divisor 1, prescaler off (14.7456 MHz / 16)
  UART_CLOCK_HZ = 14745600,
  FIFO_SIZE = 64,
};
