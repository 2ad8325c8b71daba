#!/usr/bin/env bash
# Host instructions per byte carried by `qxsim bridge --fast`, counted by
# callgrind: the same on every run of a build, unlike the throughput, which a
# shared host moves by tens of per cent.
#
#   bench/bridge/callgrind.sh BUILD [BYTES] [OUT]
#
# Starts `qxsim bridge --fast` (the standard machine: a 4-port and a 2-port
# board on IRQ 11, six ports open) under callgrind, streams BYTES (default
# 262144) of checked data COM3 -> COM4 with RTS/CTS through bench's pty client,
# stops the bridge with SIGTERM and prints the instructions of the whole
# process, of the bridge's run (boot and shutdown left out) and per byte.
# Under callgrind the bridge runs slower than the client writes, so the
# transmit queue never runs dry and the machine does the same work every time;
# the count then depends only on the build. OUT keeps the profile
# (callgrind_annotate OUT); default a temporary file. With REGISTRY=FILE the
# machine boots with a copy of that registry (bench/trigger-registry.sh makes
# one with other TriggerLevel values).
set -euo pipefail
build=${1:?usage: callgrind.sh BUILD [BYTES] [OUT]}
bytes=${2:-262144}
tmp=$(mktemp -d /tmp/qx-bridge-cg-XXXXXX)
out=${3:-$tmp/callgrind.out}
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
registry=()
if [ -n "${REGISTRY:-}" ]; then
  cp "$REGISTRY" "$tmp/registry.json"
  registry=(--registry "$tmp/registry.json")
fi
valgrind --tool=callgrind --callgrind-out-file="$out" "$build/qxsim" "${registry[@]}" bridge --fast --dir "$tmp/p" >"$tmp/log" 2>&1 &
pid=$!
for _ in $(seq 600); do [ -e "$tmp/p/COM8" ] && break; sleep 0.1; done
[ -e "$tmp/p/COM8" ] || { echo "callgrind.sh: the bridge did not come up:" >&2; cat "$tmp/log" >&2; exit 1; }
"$build/bench/qx_pty_client" stream "$tmp/p/COM3" "$tmp/p/COM4" --bytes "$bytes" --crtscts --stall 120 >"$tmp/client"
kill -TERM "$pid"
wait "$pid" || true
pid=
total=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/log")
run=$(callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
  sed -n 's/^ *\([0-9,]*\) .*Bridge::run(std::atomic<bool> const&) \[.*/\1/p' | head -1 | tr -d ,)
echo "$(cat "$tmp/client")"
awk -v t="$total" -v r="$run" -v b="$bytes" 'BEGIN {
  printf "instructions=%d run=%d bytes=%d per_byte=%.1f run_per_byte=%.1f\n", t, r, b, t / b, r / b }'
