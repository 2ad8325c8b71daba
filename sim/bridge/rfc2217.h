// The server side of one telnet connection that carries a COM port with the
// COM-PORT-OPTION (RFC 2217): option negotiation, the escaped data stream, and
// the port commands (baud, data size, parity, stop size, flow control, DTR,
// RTS, break, purge, line-state and modem-state masks and notifications).
//
// The session does no I/O of its own: bytes from the client go in through
// receive(), bytes for the client collect in output(), and the serial port is
// reached through the SerialControl it is given. That keeps the protocol
// testable without sockets or a machine.
//
// Choices where the RFC leaves room:
//  - SET-CONTROL 1..3 ("outbound" flow) sets both directions, because clients
//    that know only one flow-control setting send just these; 14..16 then set
//    the inbound direction on its own.
//  - DCD flow control (17) is not offered; DTR (18) and DSR (19) flow are
//    answered with the unchanged outbound setting, which tells the client no.
//  - NOTIFY-LINESTATE is sent for line errors and breaks (overrun, parity,
//    framing, break), not for the ever-changing transmitter-empty bits; the
//    client's NOTIFY-MODEMSTATE is taken as a poll and answered at once.
//  - The data stream is binary in both directions (IAC doubling only).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/vcomm.h"

namespace qx::sim::bridge {

// What the session needs of the serial port it serves.
class SerialControl {
 public:
  virtual ~SerialControl() = default;
  virtual DCB commState() = 0;
  virtual bool setCommState(const DCB& dcb) = 0;
  virtual bool escape(DWORD function) = 0;  // SETRTS, CLRRTS, SETDTR, CLRDTR, SETBREAK, CLRBREAK
  virtual DWORD modemStatus() = 0;          // MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON
  virtual void purge(DWORD flags) = 0;      // PURGE_RXCLEAR | PURGE_TXCLEAR
};

namespace telnet {
enum : std::uint8_t { SE = 240, NOP = 241, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
enum : std::uint8_t { BINARY = 0, ECHO = 1, SGA = 3, COM_PORT_OPTION = 44 };
}  // namespace telnet

// COM-PORT-OPTION commands, client to server; the server answers with +100.
namespace cpo {
enum : std::uint8_t {
  SIGNATURE = 0,
  SET_BAUDRATE = 1,
  SET_DATASIZE = 2,
  SET_PARITY = 3,
  SET_STOPSIZE = 4,
  SET_CONTROL = 5,
  NOTIFY_LINESTATE = 6,
  NOTIFY_MODEMSTATE = 7,
  FLOWCONTROL_SUSPEND = 8,
  FLOWCONTROL_RESUME = 9,
  SET_LINESTATE_MASK = 10,
  SET_MODEMSTATE_MASK = 11,
  PURGE_DATA = 12,
  SERVER_OFFSET = 100,
};
// Modem-state bits.
enum : std::uint8_t { MS_DCD = 0x80, MS_RI = 0x40, MS_DSR = 0x20, MS_CTS = 0x10,
                      MS_DELTA_DCD = 0x08, MS_TERI = 0x04, MS_DELTA_DSR = 0x02, MS_DELTA_CTS = 0x01 };
// Line-state bits.
enum : std::uint8_t { LS_TIMEOUT = 0x80, LS_TSRE = 0x40, LS_THRE = 0x20, LS_BREAK = 0x10,
                      LS_FRAMING = 0x08, LS_PARITY = 0x04, LS_OVERRUN = 0x02, LS_DATA = 0x01 };
}  // namespace cpo

class Rfc2217Session {
 public:
  Rfc2217Session(SerialControl& port, std::string signature);

  // The server's opening offers: it will and wants binary, will suppress
  // go-ahead, and asks the client to speak the COM port option.
  void start();
  // Bytes from the client. Data for the serial port is appended to toPort.
  void receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& toPort);
  // Data from the serial port for the client (IAC doubled) into output().
  void send(std::span<const std::uint8_t> fromPort);
  // Compares the port's modem lines with the last ones seen and notifies the
  // client of changes it asked for; call it whenever the lines may have moved.
  // Without mayNotify (a client that is not reading) the changes are kept and
  // told in one notification later: the lines as they are then, with the
  // delta bits of every change since the last notification.
  void pollModem(bool mayNotify = true);
  // CE_ bits the port collected; reported as a line-state notification.
  void lineErrors(DWORD ceBits);
  // The port took new settings from elsewhere (the pty): the lines the client
  // set are put back, as after its own changes.
  void settingsChanged();

  // Bytes waiting to go to the client; the owner sends and erases them.
  std::vector<std::uint8_t>& output() { return out_; }
  // The client negotiated the COM port option.
  bool comPortActive() const { return comPort_; }
  // The client asked the server to stop sending data (FLOWCONTROL-SUSPEND).
  bool suspended() const { return suspended_; }

 private:
  void negotiate(std::uint8_t verb, std::uint8_t option);
  void subnegotiation(const std::vector<std::uint8_t>& sb);
  void comPortCommand(std::uint8_t cmd, std::span<const std::uint8_t> value);
  void setControl(std::uint8_t value);
  void reply(std::uint8_t cmd, std::span<const std::uint8_t> value);
  void reply(std::uint8_t cmd, std::uint8_t value) { reply(cmd, std::span<const std::uint8_t>(&value, 1)); }
  void sendOption(std::uint8_t verb, std::uint8_t option);
  void notifyModem();
  // Takes in the port's lines as they are now.
  void observeModem();
  // The lines as last seen with the change bits held since the client was last told.
  void tellModem();
  std::uint8_t modemBits();
  bool apply(DCB dcb);
  void applyFlow(const DCB& dcb);

  SerialControl& port_;
  std::string signature_;
  std::vector<std::uint8_t> out_;
  // Telnet parser.
  enum class State { Data, Iac, Verb, Sb, SbIac } state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sb_;
  // Options in force: ours (WILL) and the client's (DO).
  bool weBinary_ = false, weSga_ = false, theyBinary_ = false, theySga_ = false;
  bool comPort_ = false;
  bool weComPort_ = false, theyComPort_ = false;  // our WILL and the client's WILL of the option
  bool suspended_ = false;
  bool dtr_ = true, rts_ = true, break_ = false;
  std::uint8_t lineMask_ = 0xFF, modemMask_ = 0xFF;
  std::uint8_t lastModem_ = 0;
  bool modemKnown_ = false;
  // Not yet told: the first report, changed lines and their delta bits.
  bool modemFirstOwed_ = false;
  std::uint8_t heldChanged_ = 0, heldDeltas_ = 0;
};

}  // namespace qx::sim::bridge
