"""A client of a bridged COM port with a loopback plug, over RFC 2217.

Usage: rfc2217_loopback.py TCPPORT BAUD [DATABITS PARITY]. Exits 0 when the port echoes what was
written and CTS follows RTS and DSR follows DTR; prints what went wrong else.
"""
import os
import sys
import time

import serial

port, baud = sys.argv[1], int(sys.argv[2])
bits = int(sys.argv[3]) if len(sys.argv) > 3 else 8
parity = sys.argv[4] if len(sys.argv) > 4 else "N"
s = serial.serial_for_url("rfc2217://127.0.0.1:%s" % port, baudrate=baud, bytesize=bits, parity=parity, timeout=5)
failures = []

payload = os.urandom(2000) + bytes([0xFF, 0xFF, 0x00, 0x0D, 0x0A])  # IAC bytes too
payload = bytes(b & ((1 << bits) - 1) for b in payload)  # what a short word carries
s.write(payload)
back = s.read(len(payload))
if back != payload:
    failures.append("echo: wrote %d bytes, read %d, equal=%s" % (len(payload), len(back), back == payload))


def follows(set_line, read_line, name):
    for level in (False, True, False, True):
        set_line(level)
        deadline = time.monotonic() + 5
        while read_line() != level and time.monotonic() < deadline:
            time.sleep(0.02)
        if read_line() != level:
            failures.append("%s did not follow to %s" % (name, level))


follows(lambda v: setattr(s, "rts", v), lambda: s.cts, "CTS")
follows(lambda v: setattr(s, "dtr", v), lambda: s.dsr, "DSR")
s.close()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
