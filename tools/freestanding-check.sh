#!/usr/bin/env bash
# The drivers must stay buildable as freestanding 32-bit ring-0 code: compile
# serial/ and mf/ for i686 without the C++ runtime, and refuse any object that
# needs a symbol which is neither the driver's own nor a platform service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cxx=${QX_CXX32:-i686-w64-mingw32-g++}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

flags=(-std=c++20 -m32 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
       -fno-threadsafe-statics -fno-tree-loop-distribute-patterns -nostdinc++ -DQX_FREESTANDING -I"$root" -Wall)

# Platform services: every function declared inside an extern "C" block of platform/.
awk '/extern "C" \{/{c=1;next} c&&/^\}/{c=0} c' platform/*.h |
  grep -oE '[A-Za-z_][A-Za-z0-9_]*\(' | tr -d '(' | sort -u >"$out/platform.txt"

# With no driver sources yet, the headers alone must compile freestanding.
printf '#include "platform/platform.h"\n' >"$out/headers.cpp"
"$cxx" "${flags[@]}" -c "$out/headers.cpp" -o "$out/headers.o"

status=0
for drv in serial mf; do
  srcs=$(ls "$drv"/*.cpp 2>/dev/null | grep -v '_test\.cpp$' || true)
  [ -n "$srcs" ] || continue
  objs=()
  for s in $srcs; do
    o="$out/$drv-$(basename "$s" .cpp).o"
    "$cxx" "${flags[@]}" -c "$s" -o "$o"
    objs+=("$o")
  done
  # Symbols the driver defines itself, then what it still needs from outside.
  nm --defined-only "${objs[@]}" | awk 'NF==3{print $3}' | sed 's/^_//' | sort -u >"$out/$drv-defined.txt"
  nm -u "${objs[@]}" | awk '{print $NF}' | grep -v ':$' | sed 's/^_//' | sort -u >"$out/$drv-undefined.txt"
  foreign=$(comm -23 "$out/$drv-undefined.txt" "$out/$drv-defined.txt" | sed 's/@.*//' | comm -23 - "$out/platform.txt" || true)
  # Nothing runs static constructors in ring 0: data the loader reads (the
  # device descriptor block) must be complete in the image.
  ctors=$(for o in "${objs[@]}"; do
    objdump -h "$o" | awk -v o="$(basename "$o")" '$2 ~ /^\.(ctors|init_array)/ {print o ": " $2}'
  done)
  if [ -n "$foreign" ]; then
    echo "freestanding check: $drv needs symbols that are neither its own nor the platform's:" >&2
    echo "$foreign" | sed 's/^/  /' >&2
    status=1
  elif [ -n "$ctors" ]; then
    echo "freestanding check: $drv has data that only a static constructor would fill in:" >&2
    echo "$ctors" | sed 's/^/  /' >&2
    status=1
  else
    echo "freestanding check: $drv: ${#objs[@]} objects, only platform services referenced"
  fi
done
[ $status -eq 0 ] && echo "freestanding check: passed"
exit $status
