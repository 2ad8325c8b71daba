// Scenarios: a machine, its cables and faults, the settings of its ports, the
// traffic to move and the checks to make, read from TOML. Anything the file
// says that does not fit (an unknown key, a wrong type, an impossible setting)
// is refused before anything runs, naming the file and line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxsim {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BoardSpec {
  std::string name;
  std::string model = "XR17C154";  // or XR17C152
  std::uint32_t subsystem = 0x60027C3A;
  int revision = 1;
  int irq = 11;
  int slot = 10;  // PCI device number
  int line = 0;
};

enum class Flow { None, RtsCts, DtrDsr, XonXoff, EtxAck, EnqAck };

struct PortSpec {
  std::uint32_t baud = 9600;
  int dataBits = 8;
  char parity = 'N';         // N O E M S
  int stopHalfBits = 2;      // 2 = 1, 3 = 1.5, 4 = 2
  Flow flow = Flow::None;
  std::uint32_t rxQueue = 16384;
  std::uint32_t txQueue = 16384;
  std::uint32_t protocolBlock = 64;  // XonLim for ETX/ACK and ENQ/ACK
  int line = 0;

  std::string formatText() const;  // "8N1"
  std::string flowText() const;
};

struct BreakSpec {
  int end = 0;
  double atMs = 0, lengthMs = 0;
};

struct CableSpec {
  std::string kind;  // "null-modem" or "loopback"
  std::vector<std::string> ends;
  double bitErrorRate = 0;
  std::vector<BreakSpec> breaks;
  std::optional<double> unplugAtMs, replugAtMs;
  int line = 0;
};

struct StreamSpecT {
  std::string from, to;
  std::uint64_t bytes = 0;
  std::uint32_t readerIntervalMs = 0;  // 0 = keeps up
  std::uint32_t readerChunk = 4096;
  std::uint32_t writeChunk = 4096;
  int line = 0;
};

struct EventSpec {
  double atMs = 0;
  std::string port;
  std::string action;  // purge-rx, purge-tx, setxoff, setxon, setrts, clrrts, setdtr, clrdtr, setbreak, clrbreak, baud
  std::uint32_t value = 0;
  int line = 0;
};

struct CheckSpec {
  bool allVerified = true;
  // Ports whose receive side must report these errors (overrun, rxover, parity, frame, break).
  std::map<std::string, std::vector<std::string>> errors;
};

struct Scenario {
  std::string file;
  std::string name = "scenario";
  std::uint64_t seed = 1;
  double timeLimitS = 600;
  std::vector<std::string> legacyPorts{"COM1", "COM2"};
  double interruptLatencyUs = 4;
  std::vector<BoardSpec> boards;
  std::map<std::string, PortSpec> ports;
  std::vector<CableSpec> cables;
  std::vector<StreamSpecT> streams;
  std::vector<EventSpec> events;
  CheckSpec check;
};

Scenario LoadScenario(const std::string& path);
Scenario ParseScenario(const std::string& text, const std::string& name);

}  // namespace qxsim
