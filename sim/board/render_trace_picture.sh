#!/bin/sh
# Renders docs picture trace.png from the demo trace with GTKWave on a headless X
# server. Needs the packages gtkwave, xvfb and xauth; run from a build directory:
#   sh ../sim/board/render_trace_picture.sh sim/board/qx_board_trace_demo ../sim/board/trace.png
set -eu
demo=$1
out=$(realpath -m "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$demo" "$tmp/demo.vcd"
cat > "$tmp/view.tcl" <<TCL
set sigs [list serial.b0_ch0_tx serial.b0_ch0_rts serial.b0_ch0_dtr serial.b0_ch1_rx serial.b0_ch1_cts serial.b0_ch1_dsr serial.b0_ch1_dcd serial.b0_ch1_tx serial.b0_ch1_rts serial.b0_ch0_rx serial.b0_ch0_cts serial.b0_irq]
gtkwave::addSignalsFromList \$sigs
gtkwave::/Time/Zoom/Zoom_Full
gtkwave::/File/Grab_To_File $out
gtkwave::/File/Quit
TCL
xvfb-run -a -s "-screen 0 1400x520x24" gtkwave --rcvar 'initial_window_x 1400' --rcvar 'initial_window_y 520' \
  --rcvar 'splash_disable on' -S "$tmp/view.tcl" "$tmp/demo.vcd" >/dev/null 2>&1
test -s "$out"
echo "wrote $out"
