// The port listing of a booted machine as people and programs read it.
#pragma once

#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace qx::sim {

// One line per port: COM name, device id, memory range (or I/O base), IRQ,
// FriendlyName, and whether the port is announced and openable.
std::string FormatPortsTable(const std::vector<PortInfo>& ports);

// {"ports": [{"port": "COM3", "deviceId": ..., "board": ..., "memory": {"base":
// "0xFEBFF000", "end": "0xFEBFF1FF", "length": 512} or null, "ioBase": "0x3F8" or null,
// "irq": 11, "friendlyName": ..., "portDriver": ..., "announced": true,
// "openable": true}, ...]}
std::string FormatPortsJson(const std::vector<PortInfo>& ports);

}  // namespace qx::sim
