#!/usr/bin/env bash
# The libFuzzer targets in fuzz/ (clang, ASan + UBSan; the fuzz preset, build-fuzz/).
#
#   tools/fuzz.sh smoke            build, then replay each target's committed corpus and run a
#                                  fixed number of further executions from a fixed seed (about a
#                                  minute per target), so the same commit gives the same result on
#                                  every machine; fails on any finding (what ./qx test runs). New
#                                  bugs are hunted by the long runs, whose findings are fixed and
#                                  whose inputs are merged into the corpus.
#   tools/fuzz.sh long [SECONDS]   build, then run each target for SECONDS (default 600) niced, all
#                                  at once, and merge the inputs that reach new code back into
#                                  fuzz/corpus/<target>/; findings are kept in build-fuzz/findings/
#   tools/fuzz.sh run TARGET [libFuzzer options]   build and run one target on its corpus copy
#
# QX_FUZZ_TARGETS (default: all three) picks targets; QX_FUZZ_SEED (default 1) and QX_FUZZ_RUNS
# (default per target, below) set smoke's seed and executions; a smoke run stops after 180 s
# whatever the count, as a guard on slow machines.
# Each run prints, per target, the executions, the corpus size and the findings (crashes,
# sanitizer reports, failed checks, hangs over 10 s, out of memory). A finding is reproduced with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
# (PORT_SEQUENCE_TRACE=1 prints port_sequence's steps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=(${QX_FUZZ_TARGETS:-inf_lines mf_strings port_sequence})
build_dir=build-fuzz

build() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake --preset fuzz "${launcher[@]}" >/dev/null
  cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}"
}

# run_target TARGET SECONDS WORKDIR [extra libFuzzer options]: fuzzes a copy of the corpus in
# WORKDIR/corpus, artifacts in WORKDIR/findings, log in WORKDIR/log.
run_target() {
  local t=$1 seconds=$2 work=$3
  shift 3
  mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  local max_len=4096
  [ "$t" = inf_lines ] && max_len=16384
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$build_dir/fuzz/$t" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/findings/" "$@" >"$work/log" 2>&1 || true
}

report() {
  local t=$1 work=$2
  local runs corpus findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  corpus=$(ls "$work/corpus" | wc -l)
  findings=$(ls "$work/findings" | wc -l)
  printf '%-14s executions %10s   corpus %5s   findings %s\n' "$t" "${runs:-?}" "$corpus" "$findings"
  if [ "$findings" != 0 ] || [ -z "$runs" ]; then
    grep -E 'ERROR|SUMMARY|^[a-z_]+: |runtime error|Test unit written' "$work/log" | head -20 >&2 || true
    return 1
  fi
}

cmd=${1:-}
shift || true
case "$cmd" in
  smoke)
    build
    seed=${QX_FUZZ_SEED:-1}
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    status=0
    echo "fuzz smoke: seed $seed, corpus replay plus a fixed number of executions per target"
    for t in "${targets[@]}"; do
      # About a minute each on a two-core machine with nothing else running.
      case $t in
        port_sequence) runs=2500 ;;
        *) runs=200000 ;;
      esac
      run_target "$t" 180 "$tmp/$t" -seed="$seed" -runs="${QX_FUZZ_RUNS:-$runs}"
      report "$t" "$tmp/$t" || status=1
      if [ -n "$(ls "$tmp/$t/findings")" ]; then
        mkdir -p "$build_dir/findings/$t"
        cp "$tmp/$t/findings/"* "$build_dir/findings/$t/"
        echo "  kept in $build_dir/findings/$t/" >&2
      fi
    done
    exit $status
    ;;
  long)
    build
    seconds=${1:-600}
    stamp=$(date -u +%Y%m%dT%H%M%SZ)
    work=$build_dir/long-$stamp
    echo "fuzz long: ${seconds} s per target, all at once, niced; work in $work"
    for t in "${targets[@]}"; do
      nice -n 10 bash -c "$(declare -f run_target); build_dir=$build_dir; run_target $t $seconds $work/$t" &
    done
    wait
    status=0
    for t in "${targets[@]}"; do
      report "$t" "$work/$t" || status=1
      if [ -n "$(ls "$work/$t/findings")" ]; then
        mkdir -p "$build_dir/findings/$t"
        cp "$work/$t/findings/"* "$build_dir/findings/$t/"
      fi
      # Only inputs that reach code the committed corpus does not are added.
      before=$(ls fuzz/corpus/"$t" | wc -l)
      "$build_dir/fuzz/$t" -merge=1 -timeout=10 -rss_limit_mb=2048 fuzz/corpus/"$t" "$work/$t/corpus" \
        >"$work/$t/merge.log" 2>&1 || echo "  $t: merge failed, see $work/$t/merge.log" >&2
      echo "  $t: corpus $before -> $(ls fuzz/corpus/"$t" | wc -l) files in fuzz/corpus/$t"
    done
    exit $status
    ;;
  run)
    t=${1:?target}
    shift
    targets=("$t")
    build
    work=$(mktemp -d)
    mkdir -p "$work/corpus"
    cp fuzz/corpus/"$t"/* "$work/corpus/"
    echo "corpus copy in $work/corpus"
    exec "$build_dir/fuzz/$t" "$work/corpus" -timeout=10 -rss_limit_mb=2048 "$@"
    ;;
  *)
    echo "usage: tools/fuzz.sh smoke | long [SECONDS] | run TARGET [libFuzzer options]" >&2
    exit 2
    ;;
esac
