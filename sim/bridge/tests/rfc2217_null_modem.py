"""Two clients over RFC 2217 on the two ends of a null-modem cable: settings,
data both ways, the modem lines one end drives as the other reads them, and a
break that arrives before the data sent after it.

Usage: rfc2217_null_modem.py TCPPORT_A TCPPORT_B BAUD DATABITS PARITY. Exits 0
when all of that holds; prints what went wrong else.
"""
import os
import sys
import time

import serial

port_a, port_b, baud, bits, parity = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]


def open_port(tcp):
    return serial.serial_for_url("rfc2217://127.0.0.1:%s" % tcp, baudrate=baud, bytesize=bits, parity=parity, timeout=5)


a, b = open_port(port_a), open_port(port_b)
failures = []
mask = (1 << bits) - 1

for src, dst, name in ((a, b, "a->b"), (b, a, "b->a")):
    payload = bytes(x & mask for x in os.urandom(1500))
    src.write(payload)
    got = dst.read(len(payload))
    if got != payload:
        failures.append("%s: wrote %d bytes, read %d, equal prefix %s" % (name, len(payload), len(got), payload.startswith(got)))


def follows(set_line, read_lines, name):
    for level in (False, True, False, True):
        set_line(level)
        deadline = time.monotonic() + 5
        while any(r() != level for r in read_lines) and time.monotonic() < deadline:
            time.sleep(0.02)
        if any(r() != level for r in read_lines):
            failures.append("%s did not follow to %s" % (name, level))


# Null-modem wiring: RTS -> CTS, DTR -> DSR and DCD.
follows(lambda v: setattr(a, "rts", v), [lambda: b.cts], "b's CTS after a's RTS")
follows(lambda v: setattr(a, "dtr", v), [lambda: b.dsr, lambda: b.cd], "b's DSR and DCD after a's DTR")
follows(lambda v: setattr(b, "rts", v), [lambda: a.cts], "a's CTS after b's RTS")

b.reset_input_buffer()
a.send_break(0.05)
a.write(b"after")
got = b.read(6)
# The receiver stores the break as one NUL character, then the data behind it.
if got not in (b"after", b"\x00after"):
    failures.append("after the break b read %r" % got)

a.close()
b.close()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
