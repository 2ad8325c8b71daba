#!/usr/bin/env bash
# Simulator figures (called by tools/bench.sh with BUILD and BENCH_OUT):
#  - simulation speed: simulated traffic time over host time for the saturated
#    full-duplex workload (boards-N.toml: every channel of N four-port boards at
#    921600 8N1 with RTS/CTS, null-modem pairs, a verified stream each way,
#    readers that keep up), N = 1, 2, 4, 8. Host time is the median wall time
#    of several hyperfine runs of the whole qxsim process (boot and port probe
#    included), and beside it the process's CPU time (user + system, mean), which
#    is what one core gives when other work shares the machine; the simulated
#    time comes from qxsim's report and is the same every run.
#  - boot: host time from power-on to 32 announced board ports (8 boards),
#    median of Google Benchmark repetitions;
#  - memory: peak RSS of qxsim running the 8-board workload;
#  - host instructions of the whole 1-board run under callgrind, and per
#    character carried: unlike the times, the same on every run of the same
#    build, so a change to the simulator can be judged on a noisy host. Beside
#    them, the count the 100x goal allows at the rate this host ran the
#    1-board workload in the same run. QX_BENCH_NO_CALLGRIND=1 leaves it out.
# Prints each figure beside its goal, writes $BENCH_OUT/sim.md and
# $BENCH_OUT/sim-speed.png (doc/bench/sim-speed.png is a copy of that plot).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${BUILD:?BUILD names the build directory}" "${BENCH_OUT:?BENCH_OUT names the results directory}"
qxsim=$BUILD/qxsim
boot=$BUILD/bench/sim/qx_bench_sim_boot
runs=${SIM_BENCH_RUNS:-5}
for tool in hyperfine gnuplot python3; do
  command -v $tool >/dev/null || { echo "sim bench: $tool is missing" >&2; exit 1; }
done
[ -x "$qxsim" ] && [ -x "$boot" ] || { echo "sim bench: build qxsim and qx_bench_sim_boot in $BUILD first" >&2; exit 1; }
mkdir -p "$BENCH_OUT"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- simulation speed -----------------------------------------------------------
for n in 1 2 4 8; do
  scenario=$here/boards-$n.toml
  if ! "$qxsim" run "$scenario" --json >"$tmp/report-$n.json"; then
    echo "sim bench: $scenario did not pass its checks" >&2
    exit 1
  fi
  hyperfine -N --style none -w 1 -r "$runs" --export-json "$tmp/hyperfine-$n.json" "$qxsim run $scenario --json" >/dev/null
done

# The 1-board workload again with the ports' TriggerLevel at 41 18 (transmit
# fill 65, receive trigger 24), the levels that keep all four lines full (see
# the lines group): fewer interrupts and register accesses per character, and
# the processor no longer busy all the time.
"$here/../trigger-registry.sh" "$qxsim" "$tmp/registry-4118.json" 41 18 "$here/boards-1.toml"
if ! "$qxsim" --registry "$tmp/registry-4118.json" run "$here/boards-1.toml" --json >"$tmp/report-1-4118.json"; then
  echo "sim bench: boards-1.toml with TriggerLevel 41 18 did not pass its checks" >&2
  exit 1
fi
hyperfine -N --style none -w 1 -r "$runs" --export-json "$tmp/hyperfine-1-4118.json" \
  "$qxsim --registry $tmp/registry-4118.json run $here/boards-1.toml --json" >/dev/null

# --- boot and memory -------------------------------------------------------------
"$boot" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true --benchmark_format=json \
  >"$tmp/boot.json" 2>/dev/null
/usr/bin/time -f %M -o "$tmp/rss-8" "$qxsim" run "$here/boards-8.toml" --json >/dev/null
/usr/bin/time -f %M -o "$tmp/rss-1" "$qxsim" run "$here/boards-1.toml" --json >/dev/null

# --- instructions (callgrind: deterministic for a given build) ---------------------
if [ "${QX_BENCH_NO_CALLGRIND:-0}" != 1 ]; then
  command -v valgrind >/dev/null || { echo "sim bench: valgrind is missing" >&2; exit 1; }
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$qxsim" run "$here/boards-1.toml" --json \
    >/dev/null 2>"$tmp/callgrind-1.log"
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$tmp/callgrind-1.log" >"$tmp/instructions-1"
  [ -s "$tmp/instructions-1" ] || { echo "sim bench: callgrind gave no count" >&2; cat "$tmp/callgrind-1.log" >&2; exit 1; }
fi

python3 - "$tmp" "$BENCH_OUT" "$runs" <<'PY'
import json, statistics, sys
tmp, out, runs = sys.argv[1], sys.argv[2], sys.argv[3]
rows, speeds = [], []
for n in (1, 2, 4, 8):
    rep = json.load(open(f"{tmp}/report-{n}.json"))
    hf = json.load(open(f"{tmp}/hyperfine-{n}.json"))["results"][0]
    host = statistics.median(hf["times"])
    cpu = hf["user"] + hf["system"]
    sim = rep["simulatedSeconds"]
    regs = sum(p["registerAccesses"] for p in rep["ports"])
    speeds.append((n, sim / host, sim / cpu))
    goal = "≥ 100×" if n == 1 else "—"
    rows.append((f"simulation speed, {n} board{'s' if n > 1 else ''} ({4 * n} ports)",
                 f"{sim / host:.1f}× wall, {sim / cpu:.1f}× CPU ({sim:.2f} s simulated in {host * 1000:.0f} ms wall, "
                 f"{cpu * 1000:.0f} ms CPU; {regs / cpu / 1e6:.1f} M register accesses per CPU second)",
                 goal))
rep = json.load(open(f"{tmp}/report-1-4118.json"))
hf = json.load(open(f"{tmp}/hyperfine-1-4118.json"))["results"][0]
host, cpu, sim = statistics.median(hf["times"]), hf["user"] + hf["system"], rep["simulatedSeconds"]
regs = sum(p["registerAccesses"] for p in rep["ports"])
use = min(p["utilisation"] for p in rep["ports"])
rows.append(("simulation speed, 1 board, TriggerLevel 41 18",
             f"{sim / host:.1f}× wall, {sim / cpu:.1f}× CPU ({sim:.2f} s simulated in {host * 1000:.0f} ms wall; "
             f"{regs / cpu / 1e6:.1f} M register accesses per CPU second; each line {use * 100:.1f} % busy or more over the run)",
             "—"))
import os
if os.path.exists(f"{tmp}/instructions-1"):
    # Characters carried: each stream's bytes, sent by one port and received by another.
    rep = json.load(open(f"{tmp}/report-1.json"))
    hf = json.load(open(f"{tmp}/hyperfine-1.json"))["results"][0]
    instr = int(open(f"{tmp}/instructions-1").read())
    chars = sum(s["verified"] for s in rep["streams"])
    # The rate this host ran the same instructions at, and what the goal allows at it.
    rate = instr / statistics.median(hf["times"])
    allowed = rate * rep["simulatedSeconds"] / 100
    rows.append(("host instructions, 1-board run (callgrind)",
                 f"{instr / 1e6:,.0f} M, {instr / chars:,.0f} per character carried ({chars:,} characters)",
                 f"≤ {allowed / 1e6:,.0f} M for 100× at this run's {rate / 1e9:.1f} G instructions per wall second"))
boot = {b["run_name"]: b for b in json.load(open(f"{tmp}/boot.json"))["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(name):
    b = boot[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
rows.append(("boot to 32 announced ports (8 boards)", f"{ms('BM_Boot/8/real_time'):.1f} ms", "≤ 50 ms"))
rows.append(("boot to 4 announced ports (1 board)", f"{ms('BM_Boot/1/real_time'):.1f} ms", "—"))
rows.append(("boot of 8 boards and an open/close of each port", f"{ms('BM_BootAndProbe/8/real_time'):.1f} ms", "—"))
for n in (8, 1):
    kb = int(open(f"{tmp}/rss-{n}").read().split()[-1])
    rows.append((f"peak RSS of qxsim, {n} board{'s' if n > 1 else ''} saturated", f"{kb / 1024:.1f} MB", "≤ 64 MB" if n == 8 else "—"))
width = max(len(r[0]) for r in rows)
for name, value, goal in rows:
    print(f"  {name:<{width}}  {value:<60}  goal {goal}")
load = open("/proc/loadavg").read().split()[0] if __import__("os").path.exists("/proc/loadavg") else "?"
with open(f"{out}/sim.md", "w") as f:
    f.write(f"## Simulator (median of {runs} runs; {__import__('os').cpu_count()} cores, load average {load} at the end)\n\n"
            "| figure | measured | goal |\n|---|---|---|\n")
    for r in rows:
        f.write(f"| {r[0]} | {r[1]} | {r[2]} |\n")
    f.write("\n![simulation speed vs boards](sim-speed.png)\n")
with open(f"{tmp}/speed.dat", "w") as f:
    for n, wall, cpu in speeds:
        f.write(f"{n} {wall:.2f} {cpu:.2f}\n")
PY

gnuplot <<GP
set terminal pngcairo size 720,420 font "sans,11"
set output "$BENCH_OUT/sim-speed.png"
set title "qxsim: saturated 921600 full duplex, 4 ports per board"
set xlabel "boards (4 ports each)"
set ylabel "simulated time / host time"
set logscale x 2
set xtics ("1" 1, "2" 2, "4" 4, "8" 8)
set xrange [0.8:10]
set logscale y 10
set yrange [1:200]
set grid
set key bottom right
plot "$tmp/speed.dat" using 1:3 with linespoints lw 2 pt 7 title "per CPU second of qxsim", \
     "$tmp/speed.dat" using 1:2 with linespoints lw 2 pt 5 title "per wall second (median, shared machine)", \
     100 with lines dt 2 lw 1 title "goal for 1 board: 100x"
GP
echo "  table: $BENCH_OUT/sim.md, plot: $BENCH_OUT/sim-speed.png"
