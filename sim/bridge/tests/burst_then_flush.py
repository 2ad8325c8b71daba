"""A client that writes far more than the line can carry at once, drains,
flushes its output and goes; a reader on the far end of the cable must still
get every byte.

Usage: burst_then_flush.py WRITER_TTY READER_TTY BYTES. Exits 0 when the reader
got all bytes in order.
"""
import os
import sys
import termios
import threading
import time
import tty

writer_path, reader_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
payload = os.urandom(size)
r = os.open(reader_path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(r)
got = bytearray()


def read_all():
    deadline = time.monotonic() + 30
    while len(got) < size and time.monotonic() < deadline:
        got.extend(os.read(r, 65536))


reader = threading.Thread(target=read_all, daemon=True)
reader.start()
w = os.open(writer_path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(w)
view = memoryview(payload)
while view:
    view = view[os.write(w, view):]
time.sleep(0.2)
termios.tcdrain(w)
termios.tcflush(w, termios.TCOFLUSH)
os.close(w)
reader.join(35)
if bytes(got) != payload:
    print("reader got %d of %d bytes, equal prefix %s" % (len(got), size, payload.startswith(bytes(got))))
    sys.exit(1)
