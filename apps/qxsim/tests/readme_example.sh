#!/usr/bin/env bash
# The scenario the README shows runs as it stands and passes its checks.
set -euo pipefail
qxsim=$1 readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```toml/ { inside = 1; next } /^```/ { if (inside) exit } inside' "$readme" >"$work/example.toml"
if [ ! -s "$work/example.toml" ]; then
  echo "no toml block in $readme" >&2
  exit 1
fi
"$qxsim" run --json "$work/example.toml"
