#!/usr/bin/env bash
# Line utilisation in the steady state: each scenario here runs its verified
# streams on the simulated PC, and qx_bench_lines measures payload bytes per
# second over the window 500..3500 ms after the traffic starts (start-up and the
# drain at the end are outside it; every writer must still have data at its
# end). Goal: >= 99.5 % of the line rate on every stream, 0 bytes lost.
# Env: BUILD (build dir), BENCH_OUT (where lines.md goes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${BUILD:?BUILD must name the build directory}" "${BENCH_OUT:?BENCH_OUT must name the output directory}"
bin=$BUILD/bench/lines/qx_bench_lines
[ -x "$bin" ] || cmake --build "$BUILD" --target qx_bench_lines
mkdir -p "$BENCH_OUT"

from=500 to=3500
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
status=0
for s in 4ch-921600-rtscts 4ch-921600-xonxoff 4ch-115200-rtscts 4ch-115200-xonxoff 2ch-921600-rtscts; do
  echo "-- $s"
  if ! out=$("$bin" "$here/$s.toml" --from-ms $from --to-ms $to); then status=1; fi
  grep -v '^| ' <<<"$out" || true
  grep '^| ' <<<"$out" >>"$rows" || true
done

{
  echo "## Line utilisation (steady state, window ${from}..${to} ms of the traffic)"
  echo
  echo "Payload = bytes the receiving driver accepted (read by the program + waiting in its receive queue), over the"
  echo "window's virtual time, as a share of the line's character rate (921600 8N1 = 92,160 B/s per direction)."
  echo "Wire = characters the sending UART put on the line in the same window. Processor = share of virtual time"
  echo "spent in register accesses (reads 900 ns, writes 150 ns each: the platform's costs). Goal: >= 99.5 % of the line, 0 lost."
  echo
  echo "| scenario | stream | settings | line B/s | payload B/s | payload / line | wire / line | lost | errors | processor in register accesses |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  cat "$rows"
} >"$BENCH_OUT/lines.md"
echo "table: $BENCH_OUT/lines.md"
exit $status
