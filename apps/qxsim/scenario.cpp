#include "scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace qxsim {

namespace {

// Reads one TOML table, remembering which keys were used so the rest can be
// refused as unknown.
class Table {
 public:
  Table(const toml::table& t, std::string file, std::string path) : t_(t), file_(std::move(file)), path_(std::move(path)) {}

  int line() const { return static_cast<int>(t_.source().begin.line); }
  [[noreturn]] void fail(const toml::node& n, const std::string& what) const {
    throw ScenarioError(fmt::format("{}:{}: {}", file_, n.source().begin.line, what));
  }
  [[noreturn]] void failHere(const std::string& what) const {
    throw ScenarioError(fmt::format("{}:{}: {}", file_, line(), what));
  }
  std::string where(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  const toml::node* node(std::string_view key) {
    used_.insert(std::string(key));
    return t_.get(key);
  }

  template <class T>
  std::optional<T> opt(std::string_view key, const char* type) {
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
      if (auto v = n->value<double>()) return *v;  // integers convert too
    } else if constexpr (std::is_same_v<T, bool>) {
      if (n->is_boolean()) return *n->value<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (n->is_integer()) return static_cast<T>(*n->value<std::int64_t>());
    } else {
      if (n->is_string()) return *n->value<std::string>();
    }
    fail(*n, fmt::format("'{}' must be {}", where(key), type));
  }
  std::string str(std::string_view key, std::string def) { return opt<std::string>(key, "a string").value_or(def); }
  std::int64_t integer(std::string_view key, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    auto v = opt<std::int64_t>(key, "an integer");
    if (v && (*v < lo || *v > hi)) fail(*node(key), fmt::format("'{}' = {} is outside {}..{}", where(key), *v, lo, hi));
    return v.value_or(def);
  }
  double number(std::string_view key, double def, double lo, double hi) {
    auto v = opt<double>(key, "a number");
    // NaN compares false with everything: the range must hold, not merely not fail.
    if (v && !(*v >= lo && *v <= hi)) fail(*node(key), fmt::format("'{}' = {} is outside {}..{}", where(key), *v, lo, hi));
    return v.value_or(def);
  }
  const toml::table* table(std::string_view key) {
    const toml::node* n = node(key);
    if (n && !n->is_table()) fail(*n, fmt::format("'{}' must be a table", where(key)));
    return n ? n->as_table() : nullptr;
  }
  const toml::array* array(std::string_view key) {
    const toml::node* n = node(key);
    if (n && !n->is_array()) fail(*n, fmt::format("'{}' must be an array", where(key)));
    return n ? n->as_array() : nullptr;
  }

  // Refuses every key that was not asked for.
  void finish(std::initializer_list<const char*> expected) const {
    for (auto&& [k, v] : t_) {
      if (used_.contains(std::string(k.str()))) continue;
      std::string list;
      for (const char* e : expected) list += (list.empty() ? "" : ", ") + std::string(e);
      throw ScenarioError(fmt::format("{}:{}: unknown key '{}'; expected one of: {}", file_, k.source().begin.line,
                                      where(k.str()), list));
    }
  }

  const std::string& file() const { return file_; }

 private:
  const toml::table& t_;
  std::string file_, path_;
  std::set<std::string> used_;
};

template <class F>
void eachTable(Table& parent, const toml::array* a, std::string_view key, F&& f) {
  if (!a) return;
  for (const auto& n : *a) {
    if (!n.is_table()) parent.fail(n, fmt::format("each '{}' must be a table", parent.where(key)));
    f(*n.as_table());
  }
}

bool IsComName(const std::string& s) {
  if (s.size() < 4 || s.size() > 6 || s.compare(0, 3, "COM") != 0) return false;
  if (!std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(s.substr(3));
  return n >= 1 && n <= 254 && s[3] != '0';
}

void RequireCom(Table& t, const toml::node* n, const std::string& name, std::string_view key) {
  if (!IsComName(name)) t.fail(*n, fmt::format("'{}' = \"{}\" is not a COM port name (COM1..COM254)", t.where(key), name));
}

const std::map<std::string, Flow> kFlows{{"none", Flow::None},      {"rts-cts", Flow::RtsCts},
                                         {"dtr-dsr", Flow::DtrDsr}, {"xon-xoff", Flow::XonXoff},
                                         {"etx-ack", Flow::EtxAck}, {"enq-ack", Flow::EnqAck}};

PortSpec ReadPort(Table t) {
  PortSpec p;
  p.line = t.line();
  p.baud = static_cast<std::uint32_t>(t.integer("baud", 9600, 1, 921600));
  const std::string format = t.str("format", "8N1");
  if (!ParseFormat(format, p)) {
    if (format.size() >= 3 && format.substr(2) == "1.5" && format[0] != '5' && format[0] >= '6' && format[0] <= '8')
      t.fail(*t.node("format"), "1.5 stop bits exist only with 5 data bits");
    t.fail(*t.node("format"), fmt::format("'format' = \"{}\": expected data bits 5-8, parity N/O/E/M/S, stop bits 1/1.5/2, e.g. \"8N1\"", format));
  }
  const std::string flow = t.str("flow", "none");
  auto it = kFlows.find(flow);
  if (it == kFlows.end())
    t.fail(*t.node("flow"), fmt::format("'flow' = \"{}\": expected none, rts-cts, dtr-dsr, xon-xoff, etx-ack or enq-ack", flow));
  p.flow = it->second;
  p.rxQueue = static_cast<std::uint32_t>(t.integer("rx_queue", p.rxQueue, 16, 1 << 20));
  p.txQueue = static_cast<std::uint32_t>(t.integer("tx_queue", p.txQueue, 16, 1 << 20));
  p.protocolBlock = static_cast<std::uint32_t>(t.integer("protocol_block", p.protocolBlock, 1, 65535));
  t.finish({"baud", "format", "flow", "rx_queue", "tx_queue", "protocol_block"});
  return p;
}

// A [min, max] pair of numbers within lo..hi.
std::pair<double, double> ReadRange(Table& t, std::string_view key, std::pair<double, double> def, double lo, double hi) {
  const toml::array* a = t.array(key);
  if (!a) return def;
  const toml::node* n = t.node(key);
  if (a->size() != 2 || !(*a)[0].value<double>() || !(*a)[1].value<double>())
    t.fail(*n, fmt::format("'{}' must be two numbers [min, max]", t.where(key)));
  const double mn = *(*a)[0].value<double>(), mx = *(*a)[1].value<double>();
  if (!(mn >= lo && mx <= hi && mn <= mx))
    t.fail(*n, fmt::format("'{}' = [{}, {}] must satisfy {} <= min <= max <= {}", t.where(key), mn, mx, lo, hi));
  return {mn, mx};
}

// A non-empty list of strings, each checked by `ok`.
std::vector<std::string> ReadWords(Table& t, std::string_view key, const char* what,
                                   const std::function<bool(const std::string&)>& ok) {
  std::vector<std::string> out;
  const toml::array* a = t.array(key);
  if (!a) return out;
  if (a->empty()) t.fail(*t.node(key), fmt::format("'{}' must not be empty", t.where(key)));
  for (const auto& n : *a) {
    if (!n.is_string() || !ok(*n.value<std::string>()))
      t.fail(n, fmt::format("'{}' holds {}", t.where(key), what));
    out.push_back(*n.value<std::string>());
  }
  return out;
}

SoakSpec ReadSoak(Table t, const std::vector<CableSpec>& cables) {
  SoakSpec k;
  k.line = t.line();
  k.bytes = static_cast<std::uint64_t>(t.integer("bytes", 1 << 20, 1, INT64_MAX));
  if (const toml::array* pairs = t.array("pairs")) {
    for (const auto& n : *pairs) {
      const toml::array* two = n.as_array();
      if (!two || two->size() != 2 || !(*two)[0].is_string() || !(*two)[1].is_string())
        t.fail(n, "each 'soak.pairs' item must be two COM port names, e.g. [\"COM3\", \"COM4\"]");
      const std::string a = *(*two)[0].value<std::string>(), b = *(*two)[1].value<std::string>();
      RequireCom(t, &(*two)[0], a, "pairs");
      RequireCom(t, &(*two)[1], b, "pairs");
      // The two ends must be the ends of one null-modem cable.
      const bool cabled = std::any_of(cables.begin(), cables.end(), [&](const CableSpec& c) {
        return c.kind == "null-modem" && ((c.ends[0] == a && c.ends[1] == b) || (c.ends[0] == b && c.ends[1] == a));
      });
      if (!cabled) t.fail(n, fmt::format("{} and {} are not the ends of one null-modem cable", a, b));
      for (const auto& [x, y] : k.pairs)
        for (const auto* c : {&a, &b})
          if (*c == x || *c == y) t.fail(n, fmt::format("{} is in two soak pairs", *c));
      k.pairs.emplace_back(a, b);
    }
  } else {
    for (const auto& c : cables)
      if (c.kind == "null-modem") k.pairs.emplace_back(c.ends[0], c.ends[1]);
  }
  if (k.pairs.empty()) t.failHere("a soak needs null-modem pairs: a [[cable]] or 'pairs'");
  if (const toml::array* a = t.array("bauds")) {
    if (a->empty()) t.fail(*t.node("bauds"), "'soak.bauds' must not be empty");
    k.bauds.clear();
    for (const auto& n : *a) {
      if (!n.is_integer() || *n.value<std::int64_t>() < 50 || *n.value<std::int64_t>() > 921600)
        t.fail(n, "'soak.bauds' holds baud rates 50..921600");
      k.bauds.push_back(static_cast<std::uint32_t>(*n.value<std::int64_t>()));
    }
  }
  PortSpec scratch;
  auto formats = ReadWords(t, "formats", "line formats such as \"8N1\", \"7E2\" or \"5N1.5\"",
                           [&](const std::string& f) { return ParseFormat(f, scratch); });
  if (!formats.empty()) k.formats = formats;
  auto flows = ReadWords(t, "flows", "none, rts-cts or xon-xoff",
                         [](const std::string& f) { return f == "none" || f == "rts-cts" || f == "xon-xoff"; });
  if (!flows.empty()) {
    k.flows.clear();
    for (const auto& f : flows) k.flows.push_back(kFlows.at(f));
  }
  if (const toml::array* a = t.array("queues")) {
    if (a->empty()) t.fail(*t.node("queues"), "'soak.queues' must not be empty");
    k.queues.clear();
    for (const auto& n : *a) {
      if (!n.is_integer() || *n.value<std::int64_t>() < 64 || *n.value<std::int64_t>() > (1 << 20))
        t.fail(n, "'soak.queues' holds queue sizes 64..1048576");
      k.queues.push_back(static_cast<std::uint32_t>(*n.value<std::int64_t>()));
    }
  }
  std::tie(k.segmentMsMin, k.segmentMsMax) = ReadRange(t, "segment_ms", {k.segmentMsMin, k.segmentMsMax}, 1, 1e6);
  auto msg = ReadRange(t, "message_bytes", {k.messageMin, k.messageMax}, 1, 1 << 20);
  k.messageMin = static_cast<std::uint32_t>(msg.first), k.messageMax = static_cast<std::uint32_t>(msg.second);
  k.slowReaders = t.number("slow_readers", k.slowReaders, 0, 1);
  std::tie(k.readerShareMin, k.readerShareMax) = ReadRange(t, "reader_share", {k.readerShareMin, k.readerShareMax}, 0.01, 1);
  if (const toml::table* at = t.table("actions")) {
    Table a(*at, t.file(), "soak.actions");
    k.purgeTx = a.number("purge_tx", k.purgeTx, 0, 1);
    k.purgeRx = a.number("purge_rx", k.purgeRx, 0, 1);
    k.xoff = a.number("xoff", k.xoff, 0, 1);
    k.rts = a.number("rts", k.rts, 0, 1);
    k.dtr = a.number("dtr", k.dtr, 0, 1);
    k.brk = a.number("break", k.brk, 0, 1);
    a.finish({"purge_tx", "purge_rx", "xoff", "rts", "dtr", "break"});
  }
  t.finish({"bytes", "pairs", "bauds", "formats", "flows", "queues", "segment_ms", "message_bytes", "slow_readers",
            "reader_share", "actions"});
  return k;
}

}  // namespace

bool ParseFormat(const std::string& format, PortSpec& p) {
  const bool ok = (format.size() == 3 || format.size() == 5) && format[0] >= '5' && format[0] <= '8' &&
                  std::string("NOEMS").find(format[1]) != std::string::npos;
  const std::string stop = ok ? format.substr(2) : "";
  if (!ok || (stop != "1" && stop != "2" && stop != "1.5")) return false;
  if (stop == "1.5" && format[0] != '5') return false;
  p.dataBits = format[0] - '0';
  p.parity = format[1];
  p.stopHalfBits = stop == "1" ? 2 : stop == "1.5" ? 3 : 4;
  return true;
}

std::string PortSpec::formatText() const {
  return fmt::format("{}{}{}", dataBits, parity, stopHalfBits == 2 ? "1" : stopHalfBits == 3 ? "1.5" : "2");
}

std::string PortSpec::flowText() const {
  switch (flow) {
    case Flow::None: return "none";
    case Flow::RtsCts: return "rts-cts";
    case Flow::DtrDsr: return "dtr-dsr";
    case Flow::XonXoff: return "xon-xoff";
    case Flow::EtxAck: return "etx-ack";
    case Flow::EnqAck: return "enq-ack";
  }
  return "?";
}

// The TOML reader follows a dotted key (a.b.c = 1, [a.b.c]) one level per
// call, without the depth limit it has for nested values, and tens of
// thousands of levels overflow the stack. A scenario's keys are three deep,
// so deeper ones are refused before the reader sees them. Dots inside quoted
// keys and strings do not count; lines inside multi-line strings are skipped.
void RefuseDeepKeys(const std::string& text, const std::string& name) {
  constexpr int kDeepest = 64;
  std::size_t lineNo = 0, pos = 0;
  bool inMultiline = false;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line(text.data() + pos, end - pos);
    ++lineNo;
    pos = end + 1;
    const auto triple = [&](std::string_view q) {
      std::size_t n = 0;
      for (std::size_t at = line.find(q); at != std::string_view::npos; at = line.find(q, at + 3)) ++n;
      return n;
    };
    const bool toggles = (triple("\"\"\"") + triple("'''")) % 2 == 1;
    if (inMultiline) {
      inMultiline = !toggles;
      continue;
    }
    int dots = 0;
    char quote = 0;
    for (char c : line) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '.') {
        ++dots;
      } else if (c == '=' || c == '#') {
        break;  // the key ends; a value's dots are a number's or a string's
      }
    }
    if (dots >= kDeepest)
      throw ScenarioError(fmt::format("{}:{}: a key {} levels deep; a scenario's keys are at most {} deep", name,
                                      lineNo, dots + 1, kDeepest));
    inMultiline = toggles;
  }
}

Scenario ParseScenario(const std::string& text, const std::string& name) {
  RefuseDeepKeys(text, name);
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    throw ScenarioError(fmt::format("{}:{}: {}", name, e.source().begin.line, e.description()));
  }
  Scenario s;
  s.file = name;
  Table top(root, name, "");
  s.name = top.str("name", s.name);
  s.seed = static_cast<std::uint64_t>(top.integer("seed", 1, 0, INT64_MAX));
  s.timeLimitS = top.number("time_limit_s", s.timeLimitS, 0.001, 1e6);

  if (const toml::table* m = top.table("machine")) {
    Table t(*m, name, "machine");
    if (const toml::array* legacy = t.array("legacy_ports")) {
      s.legacyPorts.clear();
      for (const auto& n : *legacy) {
        if (!n.is_string()) t.fail(n, "'machine.legacy_ports' must hold strings");
        std::string com = *n.value<std::string>();
        RequireCom(t, &n, com, "legacy_ports");
        if (std::find(s.legacyPorts.begin(), s.legacyPorts.end(), com) != s.legacyPorts.end())
          t.fail(n, fmt::format("COM name {} is taken twice", com));
        // A mainboard has the four standard I/O addresses for serial ports, no more.
        if (s.legacyPorts.size() == 4) t.fail(n, "'machine.legacy_ports' holds at most 4 ports (io 0x3F8, 0x2F8, 0x3E8, 0x2E8)");
        s.legacyPorts.push_back(com);
      }
    }
    s.interruptLatencyUs = t.number("interrupt_latency_us", s.interruptLatencyUs, 0, 10000);
    std::set<std::string> names;
    std::set<int> slots;
    eachTable(t, t.array("board"), "board", [&](const toml::table& bt) {
      Table b(bt, name, "machine.board");
      BoardSpec item;
      item.line = b.line();
      item.name = b.str("name", fmt::format("board{}", s.boards.size()));
      if (!names.insert(item.name).second) b.failHere(fmt::format("board name '{}' is used twice", item.name));
      item.model = b.str("model", item.model);
      if (item.model != "XR17C154" && item.model != "XR17C152")
        b.fail(*b.node("model"), fmt::format("'model' = \"{}\": expected XR17C154 or XR17C152", item.model));
      const std::string sub = b.str("subsystem", "60027C3A");
      if (sub != "60017C3A" && sub != "60027C3A" && sub != "60037C3A")
        b.fail(*b.node("subsystem"), fmt::format("'subsystem' = \"{}\": expected 60017C3A, 60027C3A or 60037C3A", sub));
      item.subsystem = static_cast<std::uint32_t>(std::stoul(sub, nullptr, 16));
      item.revision = static_cast<int>(b.integer("revision", item.revision, 0, 255));
      item.irq = static_cast<int>(b.integer("irq", item.irq, 3, 15));
      item.slot = static_cast<int>(b.integer("slot", 10 + static_cast<int>(s.boards.size()), 0, 31));
      if (!slots.insert(item.slot).second) b.failHere(fmt::format("PCI slot {} is used twice", item.slot));
      b.finish({"name", "model", "subsystem", "revision", "irq", "slot"});
      s.boards.push_back(item);
    });
    t.finish({"legacy_ports", "interrupt_latency_us", "board"});
  }

  if (const toml::table* ports = top.table("ports")) {
    for (auto&& [k, v] : *ports) {
      const std::string com(k.str());
      if (!IsComName(com)) throw ScenarioError(fmt::format("{}:{}: [ports.{}] is not a COM port name", name, k.source().begin.line, com));
      if (!v.is_table()) throw ScenarioError(fmt::format("{}:{}: 'ports.{}' must be a table", name, k.source().begin.line, com));
      s.ports[com] = ReadPort(Table(*v.as_table(), name, "ports." + com));
    }
  }

  std::map<std::string, int> wired;
  eachTable(top, top.array("cable"), "cable", [&](const toml::table& ct) {
    Table c(ct, name, "cable");
    CableSpec item;
    item.line = c.line();
    item.kind = c.str("kind", "null-modem");
    if (item.kind != "null-modem" && item.kind != "loopback")
      c.fail(*c.node("kind"), fmt::format("'kind' = \"{}\": expected null-modem or loopback", item.kind));
    const toml::array* ends = c.array("ends");
    if (!ends) c.failHere("a cable needs 'ends'");
    for (const auto& n : *ends) {
      if (!n.is_string()) c.fail(n, "'cable.ends' must hold COM port names");
      std::string com = *n.value<std::string>();
      RequireCom(c, &n, com, "ends");
      if (auto [it, fresh] = wired.emplace(com, item.line); !fresh)
        c.fail(n, fmt::format("{} is already in the cable of line {}", com, it->second));
      item.ends.push_back(com);
    }
    const std::size_t want = item.kind == "loopback" ? 1 : 2;
    if (item.ends.size() != want) c.failHere(fmt::format("a {} cable has {} end(s)", item.kind, want));
    item.bitErrorRate = c.number("bit_error_rate", 0, 0, 0.5);
    eachTable(c, c.array("break"), "break", [&](const toml::table& bt) {
      Table b(bt, name, "cable.break");
      BreakSpec br;
      br.end = static_cast<int>(b.integer("end", 0, 0, static_cast<std::int64_t>(want) - 1));
      br.atMs = b.number("at_ms", 0, 0, 1e9);
      br.lengthMs = b.number("length_ms", 10, 0.001, 1e6);
      b.finish({"end", "at_ms", "length_ms"});
      item.breaks.push_back(br);
    });
    if (c.node("unplug_at_ms")) item.unplugAtMs = c.number("unplug_at_ms", 0, 0, 1e9);
    if (const toml::node* replug = c.node("replug_at_ms")) {
      item.replugAtMs = c.number("replug_at_ms", 0, 0, 1e9);
      if (!item.unplugAtMs || *item.replugAtMs <= *item.unplugAtMs)
        c.fail(*replug, "'cable.replug_at_ms' needs an earlier 'unplug_at_ms' in the same cable");
    }
    c.finish({"kind", "ends", "bit_error_rate", "break", "unplug_at_ms", "replug_at_ms"});
    s.cables.push_back(item);
  });

  eachTable(top, top.array("stream"), "stream", [&](const toml::table& st) {
    Table t(st, name, "stream");
    StreamSpecT item;
    item.line = t.line();
    item.from = t.str("from", "");
    item.to = t.str("to", "");
    RequireCom(t, t.node("from") ? t.node("from") : &st, item.from, "from");
    RequireCom(t, t.node("to") ? t.node("to") : &st, item.to, "to");
    item.bytes = static_cast<std::uint64_t>(t.integer("bytes", 65536, 1, INT64_MAX));
    item.readerIntervalMs = static_cast<std::uint32_t>(t.integer("reader_interval_ms", 0, 0, 60000));
    item.readerChunk = static_cast<std::uint32_t>(t.integer("reader_chunk", 4096, 1, 1 << 20));
    item.writeChunk = static_cast<std::uint32_t>(t.integer("write_chunk", 4096, 1, 1 << 20));
    t.finish({"from", "to", "bytes", "reader_interval_ms", "reader_chunk", "write_chunk"});
    s.streams.push_back(item);
  });

  eachTable(top, top.array("event"), "event", [&](const toml::table& et) {
    Table t(et, name, "event");
    EventSpec e;
    e.line = t.line();
    e.atMs = t.number("at_ms", 0, 0, 1e9);
    e.port = t.str("port", "");
    RequireCom(t, t.node("port") ? t.node("port") : &et, e.port, "port");
    e.action = t.str("action", "");
    static const std::set<std::string> actions{"purge-rx", "purge-tx", "setxoff", "setxon",   "setrts",  "clrrts",
                                               "setdtr",   "clrdtr",   "setbreak", "clrbreak", "baud"};
    if (!actions.contains(e.action))
      t.fail(t.node("action") ? *t.node("action") : static_cast<const toml::node&>(et),
             fmt::format("'action' = \"{}\": expected one of purge-rx, purge-tx, setxoff, setxon, setrts, clrrts, "
                         "setdtr, clrdtr, setbreak, clrbreak, baud",
                         e.action));
    e.value = static_cast<std::uint32_t>(t.integer("value", 0, 0, 921600));
    if (e.action == "baud" && e.value == 0) t.failHere("a 'baud' event needs a nonzero 'value'");
    t.finish({"at_ms", "port", "action", "value"});
    s.events.push_back(e);
  });

  if (const toml::table* st = top.table("soak")) {
    s.soak = ReadSoak(Table(*st, name, "soak"), s.cables);
    if (!s.streams.empty())
      throw ScenarioError(fmt::format("{}:{}: a scenario with [soak] moves its own traffic; drop the [[stream]] items",
                                      name, s.streams.front().line));
  }

  std::map<std::string, int> errorLines;
  if (const toml::table* ct = top.table("check")) {
    Table t(*ct, name, "check");
    s.check.allVerified = t.opt<bool>("all_verified", "true or false").value_or(true);
    if (const toml::table* errs = t.table("errors")) {
      for (auto&& [k, v] : *errs) {
        const std::string com(k.str());
        errorLines[com] = static_cast<int>(k.source().begin.line);
        if (!v.is_array()) throw ScenarioError(fmt::format("{}:{}: 'check.errors.{}' must be an array", name, k.source().begin.line, com));
        for (const auto& e : *v.as_array()) {
          static const std::set<std::string> kinds{"overrun", "rxover", "parity", "frame", "break"};
          if (!e.is_string() || !kinds.contains(*e.value<std::string>()))
            throw ScenarioError(fmt::format("{}:{}: 'check.errors.{}' holds overrun, rxover, parity, frame or break",
                                            name, e.source().begin.line, com));
          s.check.errors[com].push_back(*e.value<std::string>());
        }
      }
    }
    t.finish({"all_verified", "errors"});
  }
  top.finish({"name", "seed", "time_limit_s", "machine", "ports", "cable", "stream", "event", "soak", "check"});

  // A stream's bytes travel over a cable: a null-modem cable between its two
  // ends, or a loopback plug when it goes out and back into one port.
  for (const auto& st : s.streams) {
    // Two streams one way would write into each other's sequence, and each
    // would report the other's bytes as damage.
    for (const auto& other : s.streams)
      if (&other != &st && other.line < st.line && other.from == st.from && other.to == st.to)
        throw ScenarioError(fmt::format("{}:{}: a second stream {} -> {} (the first is at line {}): a direction "
                                        "carries one stream; give it more bytes instead",
                                        name, st.line, st.from, st.to, other.line));
    const bool carried = std::any_of(s.cables.begin(), s.cables.end(), [&](const CableSpec& c) {
      if (c.kind == "loopback") return st.from == st.to && c.ends[0] == st.from;
      return st.from != st.to && std::find(c.ends.begin(), c.ends.end(), st.from) != c.ends.end() &&
             std::find(c.ends.begin(), c.ends.end(), st.to) != c.ends.end();
    });
    if (!carried)
      throw ScenarioError(fmt::format("{}:{}: no cable carries the stream {} -> {}: it needs a null-modem cable between "
                                      "the two ports, or a loopback plug when both are the same port",
                                      name, st.line, st.from, st.to));
    for (const auto* com : {&st.from, &st.to})
      if (!s.ports.contains(*com)) s.ports[*com] = PortSpec{.line = st.line};
  }
  if (s.soak)
    for (const auto& [a, b] : s.soak->pairs)
      for (const auto* com : {&a, &b})
        if (!s.ports.contains(*com)) s.ports[*com] = PortSpec{.line = s.soak->line};
  // Events and expected errors need a port the scenario opens.
  const auto opened = [&](const std::string& com, int line, const char* what) {
    if (!s.ports.contains(com))
      throw ScenarioError(fmt::format("{}:{}: {} names {}, which this scenario does not open: give it a [ports.{}] "
                                      "table or a stream",
                                      name, line, what, com, com));
  };
  for (const auto& e : s.events) opened(e.port, e.line, "an event");
  for (const auto& [com, kinds] : s.check.errors) opened(com, errorLines.at(com), "'check.errors'");
  return s;
}

Scenario LoadScenario(const std::string& path) {
  // A FIFO would block the read and a device could feed it for ever; a
  // scenario is a few lines of TOML.
  constexpr std::uintmax_t kLargest = 16u << 20;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw ScenarioError(fmt::format("{}: it is not a regular file", path));
  if (std::filesystem::file_size(path, ec) > kLargest)
    throw ScenarioError(fmt::format("{}: it is larger than 16 MiB, too large for a scenario", path));
  std::ifstream in(path);
  if (!in) throw ScenarioError(fmt::format("{}: cannot read the file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseScenario(ss.str(), path);
}

}  // namespace qxsim
