#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets read their input with libFuzzer's FuzzedDataProvider: numbers are taken
from the end of the input backwards, strings from the front. The seeds are written
here as the steps they mean and encoded the way the provider decodes them, so each
seed starts the fuzzer from a meaningful program rather than from noise.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Program:
    """Numbers in the order the target consumes them, and the text taken from the front."""

    def __init__(self):
        self.tail = []  # bytes in consumption order
        self.front = b""

    def num(self, value, low, high):
        span = high - low
        value -= low
        assert 0 <= value <= span, (value, low, high)
        chunks = []
        offset = 0
        while offset < 64 and (span >> offset) > 0:
            chunks.append(0)
            offset += 8
        # The provider builds the number from the first byte it takes (the most significant).
        for i in range(len(chunks)):
            chunks[i] = (value >> (8 * (len(chunks) - 1 - i))) & 0xFF
        self.tail.extend(chunks)
        return self

    def flag(self, value):
        return self.num(1 if value else 0, 0, 255)

    def dword(self, value):
        return self.num(value, 0, 0xFFFFFFFF)

    def text(self, s):
        # A backslash is written twice; a backslash and another character end the string.
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def bytes(self):
        return self.front + bytes(reversed(self.tail))


# --- port_sequence ------------------------------------------------------------------------
COM3, COM4, COM5, COM6 = 0, 1, 2, 3
fOutXCTSFlow, fRTSFlow, fOutX, fInX, fBinary, fParity = 0x8, 0x4000, 0x100, 0x200, 0x1, 0x4
fEtxAck, fPErrChar, fNullStrip = 0x40, 0x400, 0x800
SIZES = [0, 1, 2, 7, 16, 64, 100, 1024]
BAUDS = [110, 1200, 9600, 19200, 57600, 115200, 230400, 460800, 921600]


class Ports(Program):
    def __init__(self, shared=True, triggers=(0, 0, 0, 0)):
        super().__init__()
        self.flag(shared)
        for t in triggers:
            self.num(t, 0, 5)

    def step(self, port, op):
        return self.num(port, 0, 3).num(op, 0, 31)

    def open(self, p):
        return self.step(p, 0)

    def setup(self, p, rx=1024, tx=1024, client_rx=False, client_tx=False):
        self.step(p, 1).num(SIZES.index(rx), 0, 7).num(SIZES.index(tx), 0, 7)
        return self.flag(client_rx).flag(client_tx)

    def settings(self, p, baud=115200, bits=fBinary, size=8, parity=0, stop=0, xonlim=0, xofflim=0,
                 xon=0x11, xoff=0x13, err=0x1F, eof=0x1A, evt=0, cts_timeout=0):
        self.step(p, 2).num(1, 0, 15).num(BAUDS.index(baud), 0, 8).dword(bits)
        self.num(1, 0, 15).flag(size == 8).num(parity, 0, 5).num(stop, 0, 3)
        self.num(xonlim, 0, 1100).num(xofflim, 0, 1100)
        for c in (xon, xoff, err, eof):
            self.num(c, 0, 0x1F)
        self.num(evt, 0, 255).num(0, 0, 255)
        for timeout in (0, cts_timeout, 0):
            if timeout:
                self.num(0, 0, 3).num(timeout, 1, 60)
            else:
                self.num(1, 0, 3)
        return self.flag(True)

    def write(self, p, n):
        return self.step(p, 4).num(n, 0, 300)

    def read(self, p, n):
        return self.step(p, 6).num(n, 0, 300)

    def escape(self, p, function, out=True):
        table = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 34, 200]
        self.step(p, 8).num(1, 0, 7).num(table.index(function), 0, 20)
        if function == 19:
            self.flag(True)
        return self.flag(out)

    def purge(self, p, queue):
        return self.step(p, 9).num(queue, 0, 2)

    def clear_error(self, p):
        return self.step(p, 10).flag(True)

    def event_mask(self, p, mask, client_word=True):
        return self.step(p, 11).num(3, 0, 4).dword(mask).flag(client_word)

    def notify(self, p):
        return self.step(p, 11).num(0, 0, 4).flag(True)

    def read_callback(self, p, threshold):
        return self.step(p, 11).num(1, 0, 4).num(threshold, 0, 1100).flag(True)

    def transmit_char(self, p, c):
        return self.step(p, 12).num(c, 0, 0x1F)

    def close(self, p, as_it_is=False):
        return self.step(p, 15).num(7 if as_it_is else 0, 0, 7)

    def steal(self, p, give_back=False):
        self.step(p, 16)
        return self

    def give_back(self, p):
        return self.step(p, 16).flag(False).flag(True)

    def fail_alloc(self, p, heap=True, nth=1):
        return self.step(p, 17).flag(heap).num(nth, 1, 3)

    def get_state(self, p):
        return self.step(p, 18)

    def peer_sends(self, p, n):
        return self.step(p, 20).num(n, 1, 200)

    def peer_control(self, p, c):
        return self.step(p, 23).flag(False).num(c, 0, 0x1F)

    def peer_break(self, p, us):
        return self.step(p, 24).num(us, 10, 3000)

    def peer_line(self, p, pin, up):
        return self.step(p, 25).num(pin, 0, 3).flag(up)

    def cable_break(self, p, after_us, length_us):
        return self.step(p, 26).num(after_us, 0, 2000).num(length_us, 1, 2000)

    def peer_reading(self, p, stop):
        return self.step(p, 27).flag(stop)

    def wait_ms(self, p, ms):
        while ms > 20:
            self.step(p, 28).num(20000, 0, 20000)
            ms -= 20
        return self.step(p, 28).num(ms * 1000, 0, 20000)


def port_seeds():
    seeds = {}
    s = Ports()
    s.open(COM3).setup(COM3).settings(COM3).peer_sends(COM3, 100).wait_ms(COM3, 15).read(COM3, 300)
    s.write(COM3, 100).wait_ms(COM3, 15).get_state(COM3).close(COM3)
    seeds["transfer"] = s

    s = Ports(triggers=(1, 0, 0, 0))
    s.open(COM3).setup(COM3, rx=64, tx=64).settings(COM3, bits=fBinary | fOutXCTSFlow | fRTSFlow, xofflim=16, xonlim=8)
    s.peer_sends(COM3, 200).wait_ms(COM3, 5).peer_sends(COM3, 200).wait_ms(COM3, 20).read(COM3, 40)
    s.clear_error(COM3).read(COM3, 300).peer_line(COM3, 0, False).write(COM3, 200).wait_ms(COM3, 5)
    s.peer_line(COM3, 0, True).wait_ms(COM3, 20).close(COM3)
    seeds["rts_cts"] = s

    s = Ports()
    s.open(COM4).setup(COM4, rx=100, tx=100).settings(COM4, bits=fBinary | fOutX | fInX, xofflim=20, xonlim=10)
    s.write(COM4, 90).peer_control(COM4, 0x13).wait_ms(COM4, 3).peer_sends(COM4, 120).wait_ms(COM4, 15)
    s.peer_control(COM4, 0x11).wait_ms(COM4, 10).read(COM4, 200).wait_ms(COM4, 5).close(COM4)
    seeds["xon_xoff"] = s

    s = Ports(shared=True)
    s.open(COM3).open(COM6).open(COM4).setup(COM6).settings(COM6, baud=921600).peer_sends(COM6, 150)
    s.close(COM3).open(COM5).wait_ms(COM6, 5).read(COM6, 300).close(COM6).open(COM3).close(COM4)
    s.close(COM5).close(COM3)
    seeds["shared_irq"] = s

    s = Ports()
    s.open(COM5).setup(COM5, rx=16, tx=7, client_rx=True, client_tx=True).settings(COM5, baud=9600, size=7, parity=2)
    s.event_mask(COM5, 0xFFFF).notify(COM5).read_callback(COM5, 4).write(COM5, 30).escape(COM5, 8)
    s.wait_ms(COM5, 2).escape(COM5, 9).purge(COM5, 0).purge(COM5, 1).escape(COM5, 19).escape(COM5, 16)
    s.peer_sends(COM5, 40).wait_ms(COM5, 60).escape(COM5, 200).read(COM5, 16).transmit_char(COM5, 0x05)
    s.wait_ms(COM5, 5).close(COM5)
    seeds["escapes_events"] = s

    s = Ports()
    s.open(COM3).setup(COM3).settings(COM3, bits=fBinary | fParity | fPErrChar | fNullStrip, parity=1)
    s.peer_sends(COM3, 20).peer_break(COM3, 500).peer_sends(COM3, 20).cable_break(COM3, 100, 300)
    s.peer_sends(COM3, 20).wait_ms(COM3, 10).read(COM3, 100).escape(COM3, 20).read(COM3, 100)
    s.clear_error(COM3).read(COM3, 100).close(COM3)
    seeds["line_errors"] = s

    s = Ports()
    s.open(COM4).setup(COM4).settings(COM4).write(COM4, 200).steal(COM4).write(COM4, 50).wait_ms(COM4, 5)
    s.give_back(COM4).write(COM4, 50).wait_ms(COM4, 10).close(COM4)
    seeds["contention"] = s

    s = Ports()
    s.fail_alloc(COM3, heap=True, nth=1).open(COM3).setup(COM3).fail_alloc(COM3, heap=True, nth=1)
    s.setup(COM3, rx=64, tx=64).settings(COM3, bits=fBinary | fEtxAck, xonlim=16)
    s.write(COM3, 100).peer_control(COM3, 0x06).wait_ms(COM3, 10).close(COM3)
    s.open(COM4).close(COM4).fail_alloc(COM4, heap=False, nth=1).open(COM4).open(COM4).close(COM4)
    seeds["alloc_failures"] = s
    return seeds


# --- mf_strings ---------------------------------------------------------------------------
TYPICAL = ["Ports", "PORTS", "ports", "Portsxyz", "Modem", "COM1", "com7", "COM12", "COM254", "COM255",
           "COM0", "COM300", "LPT1", "COM1234", "COM9z", "CO"]


def mf_seeds():
    seeds = {}

    def value(p, v):
        if v is None:
            p.num(0, 0, 3)
        elif v in TYPICAL:
            p.num(1, 0, 3).num(TYPICAL.index(v), 0, 15)
        else:
            p.num(3, 0, 3).text(v.encode())

    def one(key, containers, skip=False, counter_zero=True, number=3, fail=False):
        p = Program()
        p.text(key.encode())
        p.num(0 if fail else 1, 0, 7)
        if not fail:
            p.num(number, 0, 255)
        p.num(len(containers), 1, 3)
        for container_class, children in containers:
            value(p, container_class)
            p.num(len(children), 0, 6)
            for cls, name in children:
                value(p, cls)
                value(p, name)
                p.num(1, 0, 4)  # no grandchild
        p.flag(skip).num(0, 0, 255)
        p.flag(counter_zero)
        if not counter_zero:
            p.dword(5)
        return p

    seeds["pci_key"] = one("Enum\\PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A\\BUS_00&DEV_0A&FUNC_00",
                           [("Modem", [("Ports", "COM1"), (None, "COM2"), ("Ports", "COM4")])])
    seeds["lower_case_tags"] = one("Enum\\PCI\\X\\bus_00&dev_0a&func_00", [(None, [("Ports", "com12")])],
                                   skip=True)
    seeds["adjacent_tags"] = one("DEV_BUS_FUNC_0BUS_", [("Ports", [(None, "COM123"), ("Ports", "COM1234")])])
    seeds["no_backslash"] = one("BUS_01&DEV_1F&FUNC_07", [("Modem", [("Ports", "LPT1"), ("Ports", "COM300")])],
                                counter_zero=False, number=0x21)
    seeds["out_of_memory"] = one("Enum\\A\\B\\BUS_00&DEV_00&FUNC_00", [("Modem", [])], fail=True)
    return seeds


# --- inf_lines ------------------------------------------------------------------------------
def inf_seeds():
    seeds = {}
    for name in ("Qxpci.inf", "Qxser.inf"):
        with open(os.path.join(HERE, "..", "inf", name), "rb") as f:
            seeds[name.lower().replace(".", "_")] = f.read()
    row1 = b'OEMPNP0501.DeviceDesc \t= "QVX-PCI20 Communications Port"'
    row10 = b'PCI\\VEN_13A8&DEV_0152.DeviceDescPCI20RD="QVX-PCI20RD Dual Port Serial PCI Board"'
    seeds["blank_for_tab"] = b"[Strings]\r\n" + row1.replace(b"\t", b" ") + b"\r\n"
    seeds["row_at_piece_boundary"] = b"x" * 79 + row1 + b"\r\n"
    seeds["row_10_only"] = b"[Strings]\r\n" + row10 + b"\r\n"
    seeds["no_line_feeds"] = (b"garbage " * 30) + row1 + b" more"
    seeds["nul_inside_row"] = row1[:20] + b"\x00" + row1[21:] + b"\n"
    seeds["binary"] = bytes(range(256)) * 2
    return seeds


def main():
    out = os.path.join(HERE, "corpus")
    groups = {
        "port_sequence": {k: v.bytes() for k, v in port_seeds().items()},
        "mf_strings": {k: v.bytes() for k, v in mf_seeds().items()},
        "inf_lines": inf_seeds(),
    }
    for target, seeds in groups.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
