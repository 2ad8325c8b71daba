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

// A seeded random workload over null-modem pairs. The traffic runs in
// segments; each segment gives both ports of a pair new settings (drawn from
// the lists below) at a point where the pair is quiet, then moves a verified
// stream each way with random message sizes and reader speeds, while purges
// and escapes happen at random points. Breaks are sent once the pair is quiet
// again, so what the receiver gets during one is known to be the break's.
struct SoakSpec {
  std::uint64_t bytes = 0;  // payload written over all pairs, both directions
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::uint32_t> bauds{9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
  std::vector<std::string> formats{"8N1"};
  std::vector<Flow> flows{Flow::RtsCts, Flow::XonXoff};
  std::vector<std::uint32_t> queues{4096};       // receive and transmit queue sizes
  double segmentMsMin = 200, segmentMsMax = 2000;  // line time of one direction's payload per segment
  std::uint32_t messageMin = 1, messageMax = 4096;  // bytes per write
  double slowReaders = 0.5;                        // share of directions with a reader slower than the line
  double readerShareMin = 0.2, readerShareMax = 0.9;  // a slow reader's speed over the line's
  // Chance per segment and direction that each action happens once.
  double purgeTx = 0.2, purgeRx = 0.2, xoff = 0.3, rts = 0.3, dtr = 0.3, brk = 0.2;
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
  std::optional<SoakSpec> soak;
  CheckSpec check;
};

// "8N1" -> data bits, parity and stop half-bits into `p`; false when it is no format.
bool ParseFormat(const std::string& text, PortSpec& p);

Scenario LoadScenario(const std::string& path);
Scenario ParseScenario(const std::string& text, const std::string& name);

}  // namespace qxsim
