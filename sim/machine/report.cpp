#include "sim/machine/report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace qx::sim {

namespace {

std::string Hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string Hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%03X", v);
  return buf;
}

std::string Resources(const PortInfo& p) {
  if (p.memLength) return Hex32(p.memBase) + "-" + Hex32(p.memBase + p.memLength - 1);
  if (p.ioBase) return "io " + Hex16(p.ioBase);
  return "-";
}

}  // namespace

std::string FormatPortsTable(const std::vector<PortInfo>& ports) {
  const std::vector<std::string> head{"PORT", "DEVICE ID", "BOARD", "RESOURCES", "IRQ", "FRIENDLY NAME", "ANNOUNCED",
                                      "OPENABLE"};
  std::vector<std::vector<std::string>> rows{head};
  for (const PortInfo& p : ports)
    rows.push_back({p.portName, p.deviceId, p.board, Resources(p), p.irq < 0 ? "-" : std::to_string(p.irq),
                    p.friendlyName, p.announced ? "yes" : "no", p.openable ? "yes" : "no"});
  std::vector<std::size_t> width(head.size(), 0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string FormatPortsJson(const std::vector<PortInfo>& ports) {
  nlohmann::json list = nlohmann::json::array();
  for (const PortInfo& p : ports) {
    nlohmann::json j;
    j["port"] = p.portName;
    j["deviceId"] = p.deviceId;
    j["board"] = p.board;
    if (p.memLength)
      j["memory"] = {{"base", Hex32(p.memBase)}, {"end", Hex32(p.memBase + p.memLength - 1)}, {"length", p.memLength}};
    else
      j["memory"] = nullptr;
    j["ioBase"] = p.ioBase ? nlohmann::json(Hex16(p.ioBase)) : nlohmann::json(nullptr);
    j["irq"] = p.irq < 0 ? nlohmann::json(nullptr) : nlohmann::json(p.irq);
    j["friendlyName"] = p.friendlyName;
    j["portDriver"] = p.portDriver.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.portDriver);
    j["announced"] = p.announced;
    j["openable"] = p.openable;
    list.push_back(std::move(j));
  }
  return nlohmann::json{{"ports", list}}.dump(2) + "\n";
}

}  // namespace qx::sim
