#!/usr/bin/env bash
# The bridge benchmark: bytes per second through two bridged ports (pty ->
# driver -> board -> null-modem cable -> board -> driver -> pty) with the
# machine running as fast as it can, and the 1-byte round trip in real time at
# 921600 bit/s, each measured side by side with a socat pty pair in the same
# run (pairs of measurements, medians and the median of the ratios).
#
# Env: BUILD (build dir with qxsim and bench/qx_pty_client), BENCH_OUT (results
# dir; bridge.md is written there). BRIDGE_BENCH_ROUNDS pairs (default 5),
# BRIDGE_BENCH_SECONDS per stream (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${BUILD:?BUILD must name the build directory}"
: "${BENCH_OUT:?BENCH_OUT must name the results directory}"
rounds=${BRIDGE_BENCH_ROUNDS:-5}
seconds=${BRIDGE_BENCH_SECONDS:-3}
client=$BUILD/bench/qx_pty_client
mkdir -p "$BENCH_OUT"
for tool in socat python3; do
  command -v $tool >/dev/null || { echo "bridge bench: needs $tool (tools/apt-packages.txt)" >&2; exit 2; }
done
[ -x "$client" ] || { echo "bridge bench: $client is not built" >&2; exit 2; }
# The bridge as qxsim runs it: `qxsim bridge --fast` where qxsim has the flag,
# otherwise the same code through the benchmark's own front end.
if "$BUILD/qxsim" bridge --help 2>&1 | grep -q -- '--fast'; then
  bridge=("$BUILD/qxsim" bridge)
elif [ -x "$BUILD/bench/qx_bridge_host" ]; then
  bridge=("$BUILD/bench/qx_bridge_host")
else
  echo "bridge bench: neither qxsim bridge --fast nor $BUILD/bench/qx_bridge_host" >&2
  exit 2
fi

tmp=$(mktemp -d /tmp/qx-bridge-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {  # path, what
  for _ in $(seq 600); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "bridge bench: $2 did not come up" >&2
  exit 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# The socat pair lives through the whole run; it costs nothing while idle.
socat pty,raw,echo=0,link="$tmp/sA" pty,raw,echo=0,link="$tmp/sB" &
pids+=($!)
wait_for "$tmp/sB" "socat"

start_bridge() {  # dir, extra args...; sets bridge_pid. $bridge_options go before the subcommand.
  local dir=$1
  shift
  "${bridge[0]}" ${bridge_options:-} "${bridge[@]:1}" "$@" --dir "$dir" >"$dir.log" 2>&1 &
  bridge_pid=$!
  pids+=($bridge_pid)
  wait_for "$dir/COM8" "the bridge ($dir.log)"
}
stop_bridge() {
  kill "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null || true
}

results=$tmp/results.txt
: >"$results"

# What the simulated line, chips and drivers need for one byte, in virtual
# time: the floor under the real-time round trips.
if [ -x "$BUILD/bench/qx_bridge_host" ]; then
  m=$("$BUILD/bench/qx_bridge_host" --machine-time 921600)
  echo "machine alone: $m"
  echo "machine - 1 $m" >>"$results"
fi

# Throughput: socat and the bridge at the fast pace, in pairs.
start_bridge "$tmp/fast" --fast
for r in $(seq "$rounds"); do
  s=$("$client" stream "$tmp/sA" "$tmp/sB" --seconds "$seconds" --bytes 4000000000)
  echo "socat  stream $r: $s"
  echo "stream socat $r $s" >>"$results"
  before=$(cpu_ticks "$bridge_pid")
  b=$("$client" stream "$tmp/fast/COM3" "$tmp/fast/COM4" --seconds "$seconds" --bytes 4000000000 --crtscts)
  after=$(cpu_ticks "$bridge_pid")
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }')
  echo "bridge stream $r: $b bridge_cpu_s=$cpu"
  echo "stream bridge $r $b cpu_s=$cpu" >>"$results"
done
stop_bridge

# The same with the ports' TriggerLevel at 41 18 (transmit fill 65, receive
# trigger 24), set in the registry as a user would: far fewer interrupts per
# byte than the INF's 10 08. Paired with socat again.
"$here/../trigger-registry.sh" "$BUILD/qxsim" "$tmp/registry-4118.json" 41 18
bridge_options="--registry $tmp/registry-4118.json" start_bridge "$tmp/fast4118" --fast
for r in $(seq "$rounds"); do
  s=$("$client" stream "$tmp/sA" "$tmp/sB" --seconds "$seconds" --bytes 4000000000)
  echo "socat  stream $r: $s"
  echo "stream socat4118 $r $s" >>"$results"
  b=$("$client" stream "$tmp/fast4118/COM3" "$tmp/fast4118/COM4" --seconds "$seconds" --bytes 4000000000 --crtscts)
  echo "bridge stream (TriggerLevel 41 18) $r: $b"
  echo "stream bridge4118 $r $b" >>"$results"
done
stop_bridge

# Round trips: one byte written on one end, echoed by a peer on the other;
# and a stream at the clock's pace.
start_bridge "$tmp/rt"
for r in $(seq "$rounds"); do
  s=$("$client" rtt "$tmp/sA" "$tmp/sB" --count 2000)
  echo "socat  rtt $r: $s"
  echo "rtt socat $r $s" >>"$results"
  b=$("$client" rtt "$tmp/rt/COM3" "$tmp/rt/COM4" --count 1000 --baud 921600)
  echo "bridge rtt $r: $b"
  echo "rtt bridge $r $b" >>"$results"
  l=$("$client" rtt "$tmp/rt/COM7" --loop --count 1000 --baud 921600)
  echo "bridge loopback rtt $r: $l"
  echo "rtt loop $r $l" >>"$results"
  # In real time a stream must fill the line and no more.
  t=$("$client" stream "$tmp/rt/COM3" "$tmp/rt/COM4" --bytes 200000 --crtscts)
  echo "bridge real-time stream $r: $t"
  echo "stream realtime $r $t" >>"$results"
done
stop_bridge

python3 "$here/summarize.py" "$results" "$BENCH_OUT/bridge.md" "$rounds" "$(nproc)"
