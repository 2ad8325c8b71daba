#!/usr/bin/env bash
# A wire trace written by qxsim decodes, with sigrok's UART decoder, to the very
# bytes the scenario sent.
set -euo pipefail
qxsim=$1 scenario=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qxsim" run --json --trace "$work/t.vcd" --trace-window 0:80 "$scenario" >"$work/report.json"
sent=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["streams"][0]["head"])' "$work/report.json")
# 9600 bit/s: about 104 us a bit; twenty samples a bit keep the decoder exact and quick.
decoded=$(sigrok-cli -I vcd:downsample=5000:compress=2000 -i "$work/t.vcd" \
  -P uart:rx=pci0_ch0_tx:baudrate=9600:data_bits=7:parity=even:stop_bits=1 -A uart=rx-data |
  sed -n 's/^uart-1: \([0-9A-Fa-f][0-9A-Fa-f]\)$/\1/p' | tr 'A-F' 'a-f' | tr -d '\n')
echo "sent:    $sent"
echo "decoded: $decoded"
if [ -z "$sent" ] || [ "$decoded" != "$sent" ]; then
  echo "trace does not decode to the bytes sent" >&2
  exit 1
fi
echo "trace decodes to the ${#sent} hex digits sent"
