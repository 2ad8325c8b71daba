#!/usr/bin/env bash
# Host instructions per byte of the receive and transmit paths, from callgrind:
# qx_bench_driver moves N1 and then N2 bytes; the difference of the two runs'
# costs divided by N2 - N1 is the cost of one more byte, with boot, open and
# setup cancelled out. Two figures per case:
#   driver code:   self cost of every function of the port driver (serial/, and
#                  the platform header helpers inlined into it): the instructions
#                  a real VxD would execute, without the platform behind them;
#   interrupt path with the hosted platform: inclusive cost of HwIntProc, which
#                  adds what the simulator spends on each register access (the
#                  board model, the clock, due events).
# Usage: callgrind.sh QX_BENCH_DRIVER WORKDIR   (writes WORKDIR/callgrind.md)
set -euo pipefail
bin=$1 work=$2
n1=8192 n2=40960

# Sums of one callgrind output: "<driver self Ir> <HwIntProc inclusive Ir> <total Ir>".
measure() {
  local out=$1
  local self incl total
  self=$(callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null | awk '
    /^ *[0-9,]+ \( *[0-9.]+%\)  / {
      ir = $1; gsub(/,/, "", ir)
      line = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\)  /, "", line)
      split(line, part, ":"); file = part[1]; fn = substr(line, length(file) + 2)
      if (fn ~ /^(qx::|std::|__)/) next
      if (file ~ /(^|\/)serial\// || file ~ /(^|\/)platform\//) s += ir
    }
    END { printf "%d", s }')
  incl=$(callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$out" 2>/dev/null | awk '
    /^ *[0-9,]+ \( *[0-9.]+%\)  / && /:HwIntProc\(/ { ir = $1; gsub(/,/, "", ir); s += ir }
    END { printf "%d", s }')
  total=$(callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { ir = $1; gsub(/,/, "", ir); print ir }')
  echo "$self $incl $total"
}

{
  echo "## Host instructions per byte (callgrind, 921600 8N1, 4 µs latency)"
  echo
  echo "Difference between runs of $n1 and $n2 bytes, divided by $((n2 - n1)): driver code = self instructions of"
  echo "the port driver's functions; with the hosted platform = inclusive instructions of HwIntProc (the"
  echo "simulator's register accesses included); whole run = every instruction of the process (peer, wire, board, program)."
  echo
  echo "| path | TriggerLevel tx/rx | driver code instr/byte | interrupt path with the hosted platform instr/byte | whole run instr/byte |"
  echo "|---|---|---|---|---|"
} >"$work/callgrind.md"

for c in "rx 32" "rx off" "tx 32" "tx 65" "tx off"; do
  set -- $c
  dir=$1 level=$2
  declare -a r1 r2
  [ -n "${QX_CALLGRIND_REUSE:-}" ] && [ -e "$work/cg.$dir.$level.2" ] ||
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$dir.$level.1" "$bin" --direction "$dir" --trigger "$level" --bytes $n1 >/dev/null 2>&1
  [ -n "${QX_CALLGRIND_REUSE:-}" ] && [ -e "$work/cg.$dir.$level.2" ] ||
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$dir.$level.2" "$bin" --direction "$dir" --trigger "$level" --bytes $n2 >/dev/null 2>&1
  read -r -a r1 <<<"$(measure "$work/cg.$dir.$level.1")"
  read -r -a r2 <<<"$(measure "$work/cg.$dir.$level.2")"
  per() { awk -v a="$1" -v b="$2" -v n=$((n2 - n1)) 'BEGIN { printf "%.1f", (b - a) / n }'; }
  drv=$(per "${r1[0]}" "${r2[0]}") irq=$(per "${r1[1]}" "${r2[1]}") all=$(per "${r1[2]}" "${r2[2]}")
  case $dir,$level in
    rx,off|tx,off) label="off (00 00)" ;;
    rx,*) label="16/$level" ;;
    tx,*) label="$level/8" ;;
  esac
  path=$([ "$dir" = rx ] && echo receive || echo transmit)
  echo "callgrind $path TriggerLevel $label: driver code $drv instructions/byte, interrupt path with the hosted platform $irq, whole run $all (no goal; for comparison)"
  echo "| $path | $label | $drv | $irq | $all |" >>"$work/callgrind.md"
done
