#!/usr/bin/env bash
# Prints, for every test of the last ctest run in BUILD_DIR that did not pass, its name and its
# assertion failures, so that the cause is in the last lines of a long run's output.
#   test-digest.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "test-digest: no $log" >&2; exit 2; }

awk '
  # A test block starts with its "N/M Testing: name" line and ends with ctest'"'"'s verdict (a
  # time-out is a "Test Failed." too).
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; text = ""; took = ""; lines = 0; after = 0; next }
  /^Test Passed\./ { name = ""; next }
  /^<end of output>$/ { after = 0; next }
  /^Test time = / { took = $0; next }
  /^Test Failed\./ {
    if (name != "") {
      printf "--- %s\n%s", name, (text == "" ? "(no assertion text; " took "; the full output is above)\n" : text)
      name = ""
    }
    next
  }
  name != "" && lines < 40 {
    if ($0 ~ /: Failure$/) after = 6
    if (after > 0) { text = text $0 "\n"; ++lines; --after }
  }
' "$log"
