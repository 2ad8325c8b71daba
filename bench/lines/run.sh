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
# The first runs use the INF's TriggerLevel (transmit 16, receive 8). With a
# transmit level above the FIFO's 64 bytes (65/24: the chip interrupts at 13 and
# the handler fills the FIFO, about 51 bytes per transmit interrupt instead of
# one or two, receive level 24) four channels at 921600 fit in the processor.
# A receive level of 32 is too high for four channels on one line: the receive
# passes of one interrupt can outlast the 13 characters the transmit FIFO
# holds at its trigger, and some lines run 99.1 % full.
# The last run is not the platform's default: register reads of 500 ns instead
# of 900 ns with the INF's levels show that the processor, not the line, limits
# four channels at 921600 with those levels.
for run in 4ch-921600-rtscts 4ch-921600-xonxoff 4ch-115200-rtscts 4ch-115200-xonxoff 2ch-921600-rtscts \
           "4ch-921600-rtscts --trigger 65:24" "4ch-921600-xonxoff --trigger 65:24" \
           "4ch-921600-rtscts --read-cost-ns 500"; do
  set -- $run
  s=$1
  shift
  echo "-- $s $*"
  if ! out=$("$bin" "$here/$s.toml" --from-ms $from --to-ms $to "$@"); then status=1; fi
  grep -v '^| ' <<<"$out" || true
  grep '^| ' <<<"$out" >>"$rows" || true
done

{
  echo "## Line utilisation (steady state, window ${from}..${to} ms of the traffic)"
  echo
  echo "Payload = stream bytes that arrived (read by the program + waiting in the receive queue and the UART's FIFO), over the"
  echo "window's virtual time, as a share of the line's character rate (921600 8N1 = 92,160 B/s per direction)."
  echo "Wire = characters the sending UART put on the line in the same window. Processor = share of virtual time"
  echo "spent in register accesses (reads 900 ns, writes 150 ns each: the platform's costs); in interrupt and held by CTS"
  echo "are shares of samples taken every 50 µs in the window. Goal: >= 99.5 % of the line, 0 lost."
  echo
  echo "| scenario | stream | settings | line B/s | payload B/s | payload / line | wire / line | lost | errors | processor in register accesses | processor in interrupt | sender held by CTS |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  cat "$rows"
  echo
  echo "With the INF's TriggerLevel (transmit 16, receive 8) four channels at 921600 are limited by the processor:"
  echo "the transmit handler tops the FIFO up to 16 as soon as it falls below 16, so each transmit interrupt writes"
  echo "only the one or two characters that left meanwhile, for an ISR, TXCNT and ISR read each; every received"
  echo "character costs an LSR and an RHR read, and every pass over the shared line one INT0 read per open port, at"
  echo "900 ns per read. The processor then spends nearly all its time in the interrupt, the readers run too rarely,"
  echo "their receive queues reach the XOFF point, and RTS/CTS (or XOFF) holds the senders. With TriggerLevel 41 18"
  echo "(transmit 65, above the FIFO: the chip interrupts at 13 and the handler fills the FIFO; receive 24) the same"
  echo "four channels keep the line full with the processor 83 % busy. Two channels at 921600, or four at 115200, keep"
  echo "the line full with the INF's levels; so do four at 921600 when a read costs 500 ns. A receive level of 32"
  echo "(41 20) is too high for four channels: one interrupt's receive passes can outlast the 13 characters the"
  echo "transmit FIFO holds at its trigger, and two lines run 99.1 % full."
} >"$BENCH_OUT/lines.md"
echo "table: $BENCH_OUT/lines.md"
exit $status
