"""Turns run.sh's measurements into the figures with their goals (stdout) and a
Markdown table.

Usage: summarize.py RESULTS OUT.md ROUNDS CORES
RESULTS holds lines "KIND WHO ROUND key=value ..." as run.sh writes them.
"""
import statistics
import sys

results, out_md, rounds, cores = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

LINE_BYTES_PER_S = 921600 / 10  # 8N1: ten bits a character
CHAR_US = 10 / 921600 * 1e6
# One hop of a byte at the driver's default receive trigger (above one byte):
# the character on the wire, then the receive time-out of four character times.
HOP_US = 5 * CHAR_US
GOAL_RATIO = 0.5

runs = {}
for line in open(results):
    parts = line.split()
    if len(parts) < 4:
        continue
    kind, who, rnd = parts[0], parts[1], int(parts[2])
    values = dict(p.split("=", 1) for p in parts[3:] if "=" in p)
    runs.setdefault((kind, who), {})[rnd] = values


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def col(kind, who, key):
    return [float(v[key]) for _, v in sorted(runs.get((kind, who), {}).items()) if key in v]


socat_mbps = col("stream", "socat", "MBps")
bridge_mbps = col("stream", "bridge", "MBps")
pairs = sorted(set(runs.get(("stream", "socat"), {})) & set(runs.get(("stream", "bridge"), {})))
ratios = [float(runs[("stream", "bridge")][r]["MBps"]) / float(runs[("stream", "socat")][r]["MBps"]) for r in pairs]
cpu_rates = [float(v["bytes"]) / float(v["cpu_s"]) / 1e6
             for v in runs.get(("stream", "bridge"), {}).values() if float(v.get("cpu_s", 0)) > 0]

ratio = med(ratios)
speed = med(bridge_mbps) * 1e6 / LINE_BYTES_PER_S
speed_cpu = med(cpu_rates) * 1e6 / LINE_BYTES_PER_S
needed = GOAL_RATIO * med(socat_mbps) * 1e6 / LINE_BYTES_PER_S
met = "met" if ratio >= GOAL_RATIO else "not met"

# The same pairs with the ports' TriggerLevel at 41 18.
socat4118_mbps = col("stream", "socat4118", "MBps")
bridge4118_mbps = col("stream", "bridge4118", "MBps")
pairs4118 = sorted(set(runs.get(("stream", "socat4118"), {})) & set(runs.get(("stream", "bridge4118"), {})))
ratio4118 = med([float(runs[("stream", "bridge4118")][r]["MBps"]) / float(runs[("stream", "socat4118")][r]["MBps"])
                 for r in pairs4118])
met4118 = "met" if ratio4118 >= GOAL_RATIO else "not met"

realtime_mbps = col("stream", "realtime", "MBps")
line_share = med(realtime_mbps) * 1e6 / LINE_BYTES_PER_S

machine = runs.get(("machine", "-"), {}).get(1, {})
cable_floor = float(machine.get("cable_rtt_us", "nan"))
loop_floor = float(machine.get("loop_us", "nan"))

rtt = {who: {p: med(col("rtt", who, p + "_us")) for p in ("p50", "p90", "p99")} for who in ("socat", "bridge", "loop")}

print(f"bridge throughput, fast pace (median of {len(bridge_mbps)}): {med(bridge_mbps):.3f} MB/s one way, "
      f"socat pty pair {med(socat_mbps):.1f} MB/s; ratio {ratio:.4f} (median of {len(ratios)} pairs), "
      f"goal >= {GOAL_RATIO}: {met}")
print(f"  the machine ran {speed:.1f}x real time by the wall clock ({speed_cpu:.1f}x per CPU-second of the bridge, "
      f"{med(cpu_rates):.2f} MB per CPU-second); the goal needs {needed:.0f}x "
      f"(a 921600 line carries {LINE_BYTES_PER_S:.0f} B/s of virtual time)")
if bridge4118_mbps:
    print(f"  with the ports' TriggerLevel at 41 18 (median of {len(bridge4118_mbps)}): {med(bridge4118_mbps):.3f} MB/s, "
          f"socat {med(socat4118_mbps):.1f} MB/s; ratio {ratio4118:.4f}, goal >= {GOAL_RATIO}: {met4118}")
print(f"stream in real time at 921600: {med(realtime_mbps) * 1e3:.1f} kB/s, {100 * line_share:.1f} % of the line's "
      f"{LINE_BYTES_PER_S / 1e3:.2f} kB/s")
print(f"1-byte round trip, real time, 921600 8N1, COM3 <-> null-modem <-> COM4 with an echo: "
      f"p50 {rtt['bridge']['p50']:.0f} us, p90 {rtt['bridge']['p90']:.0f}, p99 {rtt['bridge']['p99']:.0f}; "
      f"socat p50 {rtt['socat']['p50']:.0f} us, p90 {rtt['socat']['p90']:.0f}, p99 {rtt['socat']['p99']:.0f}; "
      f"the line alone takes {2 * HOP_US:.1f} us, the simulated machine {cable_floor:.1f} us (no goal set)")
print(f"  through a loopback plug (COM7): p50 {rtt['loop']['p50']:.0f} us, p90 {rtt['loop']['p90']:.0f}, "
      f"p99 {rtt['loop']['p99']:.0f}; the line alone takes {HOP_US:.1f} us, the simulated machine {loop_floor:.1f} us")

with open(out_md, "w") as f:
    f.write(f"## Bridge ({rounds} paired rounds, {cores} cores; medians)\n\n")
    f.write("| figure | bridge | socat pty pair | bridge / socat | goal or floor |\n|---|---|---|---|---|\n")
    f.write(f"| one-way throughput, fast pace | {med(bridge_mbps):.3f} MB/s | {med(socat_mbps):.1f} MB/s | "
            f"{ratio:.4f} | ≥ {GOAL_RATIO} ({met}) |\n")
    if bridge4118_mbps:
        f.write(f"| one-way throughput, fast pace, TriggerLevel 41 18 | {med(bridge4118_mbps):.3f} MB/s | "
                f"{med(socat4118_mbps):.1f} MB/s | {ratio4118:.4f} | ≥ {GOAL_RATIO} ({met4118}) |\n")
    f.write(f"| machine speed during the stream | {speed:.1f}× real time ({speed_cpu:.1f}× per CPU-second) | | | "
            f"{needed:.0f}× would meet the goal |\n")
    f.write(f"| one-way throughput, real time 921600 | {med(realtime_mbps) * 1e3:.1f} kB/s "
            f"({100 * line_share:.1f} % of the line) | | | the line: {LINE_BYTES_PER_S / 1e3:.2f} kB/s |\n")
    f.write(f"| bridge CPU per MB | {1 / med(cpu_rates):.2f} CPU-s | | | |\n")
    for p in ("p50", "p90", "p99"):
        f.write(f"| 1-byte round trip, real time 921600, {p} | {rtt['bridge'][p]:.0f} µs | {rtt['socat'][p]:.0f} µs | "
                f"{rtt['bridge'][p] / rtt['socat'][p]:.1f} | machine {cable_floor:.0f} µs (line {2 * HOP_US:.1f}) |\n")
    f.write(f"| 1-byte round trip through a loopback plug, p50 | {rtt['loop']['p50']:.0f} µs | | | "
            f"machine {loop_floor:.0f} µs (line {HOP_US:.1f}) |\n")
    f.write("\nFloors: the line is one character plus the receive time-out of four character times per hop "
            "(the driver's default receive trigger is above one byte); the machine adds interrupt latency and "
            "driver time, measured in virtual time by `qx_bridge_host --machine-time`.\n")
