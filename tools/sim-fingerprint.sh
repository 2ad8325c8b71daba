#!/usr/bin/env bash
# sim-fingerprint.sh QXSIM OUTDIR: runs the shipped scenarios and the benchmark
# workloads with one qxsim build and keeps what they report (without host times)
# and the wire traces of three traced runs. Two builds of the simulator that
# model the same machine leave identical folders:
#   tools/sim-fingerprint.sh build/qxsim /tmp/a; ...; tools/sim-fingerprint.sh build/qxsim /tmp/b
#   diff -r /tmp/a /tmp/b
# QX_FINGERPRINT_SOAK=1 adds the 1 GiB soak (minutes).
set -euo pipefail
qxsim=${1:?qxsim binary}
out=${2:?output folder}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
strip() { python3 -c 'import json,sys; d=json.load(sys.stdin); d.pop("hostSeconds",None); print(json.dumps(d,indent=1,sort_keys=True))'; }
scenarios=("$root"/scenarios/*.toml "$root"/bench/lines/*.toml "$root"/bench/sim/boards-*.toml)
for f in "${scenarios[@]}"; do
  name=$(basename "$(dirname "$f")")-$(basename "$f" .toml)
  [ "$name" = scenarios-soak ] && [ "${QX_FINGERPRINT_SOAK:-0}" != 1 ] && continue
  rc=0
  "$qxsim" run "$f" --json >"$out/$name.raw" || rc=$?
  { strip <"$out/$name.raw"; echo "exit $rc"; } >"$out/$name.json"
  rm "$out/$name.raw"
done
"$qxsim" run "$root/scenarios/trace.toml" --trace "$out/trace.vcd" --trace-window 0:60 >/dev/null
"$qxsim" run "$root/scenarios/line-faults.toml" --trace "$out/line-faults.vcd" --trace-window 0:200 >/dev/null || true
"$qxsim" run "$root/scenarios/flow-control.toml" --trace "$out/flow-control.vcd" --trace-window 0:30 >/dev/null || true
"$qxsim" ports --json >"$out/ports.json"
echo "fingerprint of $qxsim in $out: $(ls "$out" | wc -l) files"
