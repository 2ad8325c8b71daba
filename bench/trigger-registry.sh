#!/usr/bin/env bash
# trigger-registry.sh QXSIM OUT.json TX RX [SCENARIO.toml]
# Boots the machine of SCENARIO (the standard machine without one) once with a
# new registry file OUT.json, then sets every port's TriggerLevel value to the
# transmit fill level TX and the receive trigger level RX (hex bytes, as the
# INF writes them: 10 08 is its default). qxsim --registry OUT.json then runs
# that machine with those levels, as a user who edited the ports' settings would.
set -euo pipefail
qxsim=${1:?qxsim} out=${2:?registry file} tx=${3:?transmit level} rx=${4:?receive level} scenario=${5:-}
rm -f "$out"
if [ -n "$scenario" ]; then
  "$qxsim" --registry "$out" run "$scenario" --json >/dev/null
else
  "$qxsim" --registry "$out" ports >/dev/null
fi
python3 - "$out" "$tx" "$rx" <<'PY'
import json, sys
path, tx, rx = sys.argv[1], sys.argv[2], sys.argv[3]
reg = json.load(open(path))
n = 0
for key in reg["keys"]:
    for value in key["values"]:
        if value["name"] == "TriggerLevel":
            value["hex"] = f"{int(tx, 16):02x}{int(rx, 16):02x}0000"
            n += 1
if not n:
    sys.exit(f"{path}: no port has a TriggerLevel value")
json.dump(reg, open(path, "w"), indent=2)
PY
