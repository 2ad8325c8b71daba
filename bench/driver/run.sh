#!/usr/bin/env bash
# Driver cost per byte at 921600 8N1, deterministic from the platform's counters
# (qx_bench_driver), for receive and transmit trigger levels 1, 8, 16, 32, 56, 64
# and one-byte mode (TriggerLevel 00 00 00 00: FIFOs off), at the platform's
# default interrupt latency (4 us) and at a slow one (50 us); a plot of
# interrupts per KiB against the trigger level; and host instructions per byte
# of the receive and transmit paths from callgrind.
# Env: BUILD (build dir), BENCH_OUT (where driver.md and the plot go).
# QX_BENCH_NO_CALLGRIND=1 leaves the callgrind part out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${BUILD:?BUILD must name the build directory}" "${BENCH_OUT:?BENCH_OUT must name the output directory}"
bin=$BUILD/bench/driver/qx_bench_driver
[ -x "$bin" ] || cmake --build "$BUILD" --target qx_bench_driver
mkdir -p "$BENCH_OUT"
work=$(mktemp -d)
trap 'rm -rf "$work" "${floors:-}"' EXIT

levels=(1 8 16 32 56 64 off)
# A transmit level above the FIFO's depth: the port programs TXTRG 13 and the
# handler fills the FIFO to 64, so an interrupt writes about 51 bytes.
tx_levels=("${levels[@]}" 65)
latencies=(4 50)
status=0
: >"$work/rows"
declare -A perkib
for lat in "${latencies[@]}"; do
  for dir in rx tx; do
    if [ $dir = rx ]; then dir_levels=("${levels[@]}"); else dir_levels=("${tx_levels[@]}"); fi
    for t in "${dir_levels[@]}"; do
      if ! out=$("$bin" --direction $dir --trigger $t --latency-us $lat); then status=1; fi
      line=$(grep -v "^| " <<<"$out" || true)
      row=$(grep "^| " <<<"$out" || true)
      goal=
      if [ $dir = rx ] && [ $t = 32 ]; then
        acc=$(awk -F'|' '{gsub(/ /,"",$7); print $7}' <<<"$row")
        ipk=$(awk -F'|' '{gsub(/ /,"",$8); print $8}' <<<"$row")
        a=$(awk -v v="$acc" 'BEGIN{print (v <= 2.1) ? "met" : "MISSED"}')
        i=$(awk -v v="$ipk" 'BEGIN{print (v <= 34) ? "met" : "MISSED"}')
        goal=" [goal <= 2.1 accesses/byte: $a; goal <= 34 interrupts/KiB: $i]"
        row="$row goal ≤ 2.1: $a; ≤ 34/KiB: $i |"
      else
        row="$row |"
      fi
      echo "$line$goal"
      echo "$row" >>"$work/rows"
      perkib[$dir,$t,$lat]=$(awk -F'|' '{gsub(/ /,"",$8); print $8}' <<<"$row")
    done
  done
done

# The floors the driver's design sets. Receive: an LSR and an RHR read per
# character (the FIFO level counter is not read), plus INT0, ISR, the last LSR
# and the next-cause ISR per interrupt: 2 + 3/k reads for k characters. Transmit:
# for levels up to 64, THR empty is raised as soon as the FIFO falls below the
# level and the handler tops it up to the level, so one interrupt writes only
# what left the FIFO since: at most 1 + (latency + INT0, ISR and TXCNT reads) /
# character time bytes, whatever the level; the level only sets how long the
# line stays busy while the handler is late. Above 64 the chip interrupts at 13
# and the handler fills the FIFO: about 51 bytes per interrupt.
floors=$(mktemp)
for lat in "${latencies[@]}"; do
  meas=$(awk -v k="${perkib[tx,32,$lat]}" 'BEGIN { printf "%.2f", 1024 / k }')
  lo=$(awk -v k="${perkib[tx,8,$lat]}" 'BEGIN { printf "%.2f", 1024 / k }')
  hi=$(awk -v k="${perkib[tx,64,$lat]}" 'BEGIN { printf "%.2f", 1024 / k }')
  above=$(awk -v k="${perkib[tx,65,$lat]}" 'BEGIN { printf "%.2f", 1024 / k }')
  echo "transmit floor at $lat µs latency: at levels up to 64 one interrupt writes only the characters that left the FIFO during the latency and the service (10.85 µs each at 921600), whatever the level: measured $lo / $meas / $hi bytes per interrupt at levels 8 / 32 / 64 = ${perkib[tx,32,$lat]} interrupts per KiB sent; at level 65 (above the FIFO: TXTRG 13, filled to 64) $above bytes per interrupt = ${perkib[tx,65,$lat]} per KiB" | tee -a "$floors"
done
rx32=$(awk -F'|' '$2 ~ /receive/ && $3 ~ /16\/32/ && $4 ~ / 4 / { gsub(/ /, "", $5); print $5 }' "$work/rows")
echo "receive floor: 2 register reads per received byte (LSR + RHR per character) plus 3 reads per interrupt; measured $rx32 reads/byte at level 32, 4 µs" | tee -a "$floors"

# Interrupts per KiB against the trigger level (log scale: transmit sits near
# one interrupt per byte whatever the level).
{
  echo "# level rx4 rx50 tx4 tx50"
  i=0
  for t in off "${levels[@]:0:6}"; do
    echo "$i $t ${perkib[rx,$t,4]} ${perkib[rx,$t,50]} ${perkib[tx,$t,4]} ${perkib[tx,$t,50]}"
    i=$((i + 1))
  done
  echo "$i 65 NaN NaN ${perkib[tx,65,4]} ${perkib[tx,65,50]}"
} >"$work/perkib.dat"
cp "$work/perkib.dat" "$BENCH_OUT/interrupts-per-kib.dat"
gnuplot <<GP
set terminal png size 900,560 font ",11"
set output "$BENCH_OUT/interrupts-per-kib.png"
set title "QXSERIAL at 921600 8N1: interrupts per KiB moved vs FIFO trigger level"
set xlabel "trigger level (receive level for receive, transmit level for transmit; off = FIFOs off; 65+ = above the FIFO)"
set ylabel "interrupts per KiB"
set logscale y
set yrange [5:2000]
set xrange [-0.3:7.3]
set grid ytics mytics
set key bottom left box opaque
set label "bytes lost (receive, 50 µs)" at 6,71 right offset -1,0.3
set label "bytes lost (receive, 50 µs)" at 0,1024 left offset 1,-1.2
set xtics ("off" 0, "1" 1, "8" 2, "16" 3, "32" 4, "56" 5, "64" 6, "65+" 7)
plot "$work/perkib.dat" using 1:3 with linespoints lw 2 pt 7 title "receive, 4 µs latency", \
     ""                  using 1:4 with linespoints lw 2 pt 5 title "receive, 50 µs latency", \
     ""                  using 1:5 with linespoints lw 2 pt 9 title "transmit, 4 µs latency", \
     ""                  using 1:6 with linespoints lw 2 pt 11 title "transmit, 50 µs latency", \
     34 with lines dt 2 lw 2 lc rgb "red" title "goal: 34 per KiB received at level 32"
GP
echo "plot: $BENCH_OUT/interrupts-per-kib.png"

{
  echo "## Driver cost per byte (921600 8N1, one port on its own interrupt line, steady state)"
  echo
  echo "Counted between 1/8 and 7/8 of 64 KiB moved: register reads and writes to the board's window (INT0"
  echo "included) per byte, interrupts the processor took per KiB. Receive rows set TriggerLevel tx/rx = 16/level,"
  echo "transmit rows level/8; off = 00 00 (FIFOs off). A peer sends at the line rate (receive) or takes"
  echo "everything (transmit); the program reads or writes whenever notified. Goals at receive level 32: <= 2.1"
  echo "accesses per received byte, <= 34 interrupts per KiB."
  echo
  "$bin" --header | sed '1s/$/ goal |/; 2s/$/---|/'
  cat "$work/rows"
  echo
  echo "Floors set by the design:"
  echo
  sed 's/^/- /' "$floors"
  echo
  echo "![interrupts per KiB vs trigger level](interrupts-per-kib.png)"
} >"$BENCH_OUT/driver.md"

if [ "${QX_BENCH_NO_CALLGRIND:-0}" != 1 ]; then
  bash "$here/callgrind.sh" "$bin" "$work" | tee "$work/callgrind.txt"
  { echo; cat "$work/callgrind.md"; } >>"$BENCH_OUT/driver.md"
fi
echo "table: $BENCH_OUT/driver.md"
exit $status
