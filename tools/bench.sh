#!/usr/bin/env bash
# ./qx bench [GROUP ...]: runs each benchmark group's run.sh (all groups when none
# is named) against the default build. Every group prints its figures with the
# goal beside them and leaves a Markdown table in build/bench/<group>.md; the
# tables are joined into build/bench/results.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=build/bench
mkdir -p "$out"

groups=("$@")
if ((${#groups[@]} == 0)); then
  for d in bench/*/; do [ -e "$d/run.sh" ] && groups+=("$(basename "$d")"); done
fi

status=0
for g in "${groups[@]}"; do
  if [ ! -e "bench/$g/run.sh" ]; then echo "qx bench: no group '$g'" >&2; exit 2; fi
  echo "== $g"
  if ! BENCH_OUT="$root/$out" BUILD="$root/build" bash "bench/$g/run.sh"; then
    echo "qx bench: group $g failed" >&2
    status=1
  fi
done

{
  echo "# Benchmark results ($(date -u +%Y-%m-%d), $(nproc) cores)"
  for g in "${groups[@]}"; do [ -e "$out/$g.md" ] && { echo; cat "$out/$g.md"; }; done
} >"$out/results.md"
echo "Tables: $out/results.md"
exit $status
