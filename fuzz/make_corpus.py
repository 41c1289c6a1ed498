#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds follow each target's input layout (described at the top of its .cpp). Run it again after
changing a layout; the files are small and deterministic.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def stamp(p):
    p = bytearray(p)
    p[8:12] = b"\0\0\0\0"
    p[8:12] = struct.pack("<I", sum(p) & 0xFFFFFFFF)
    return bytes(p)


def receiver_packet(ptype, value=0, word=0):
    """A 17-byte packet as a receiver sends it."""
    p = bytearray(17)
    p[0] = 0x02
    p[4:6] = struct.pack("<H", 17)
    p[12] = ptype
    p[13] = value
    p[14:16] = struct.pack("<H", word)
    p[16] = 0x03
    return stamp(p)


def framer():
    t = "fuzz_framer"
    program = receiver_packet(23)
    write(t, "one-reply", [0, 0] + list(program))
    write(t, "noise-then-two-in-pieces",
          [0, 2, 5, 3] + [0x55, 0x41] + list(program) + list(receiver_packet(21, 0, 4)))
    write(t, "double-start-resync", [1, 0, 0x02] + list(receiver_packet(7)))
    write(t, "usb-boot-and-baud",
          [2, 3, 1, 16, 0] + list(receiver_packet(27, 0, 3)) + list(receiver_packet(28, 24)))
    bad = bytearray(program)
    bad[8] ^= 1
    long21 = bytearray(21)
    long21[0] = 2
    long21[4:6] = struct.pack("<H", 21)
    long21[12] = 21
    long21[20] = 3
    long21 = bytearray(stamp(long21[:17])) + long21[17:]
    write(t, "bad-checksum-long-packet", [0, 1, 7] + list(bad) + list(long21) + list(program))
    write(t, "flash-repair-serial", [4, 0] + list(b"$JBOOT\r") + list(program))
    write(t, "dsp-replies-no-view",
          [8, 0] + list(receiver_packet(129)) + list(receiver_packet(134, 0, 7)))


def hex_record(address, rtype, data, line_end):
    body = [len(data), address >> 8, address & 0xFF, rtype] + list(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + "".join("%02X" % b for b in body + [checksum]) + line_end


def dsp_text(records, line_end):
    text = ""
    for i in range(records):
        text += hex_record(i * 16, 0, bytes((i * 16 + k) * 7 & 0xFF for k in range(16)), line_end)
    return text + hex_record(0, 1, b"", line_end)


def dsp_reader():
    t = "fuzz_dsp_reader"
    write(t, "crlf-records", b"\0" + dsp_text(4, "\r\n").encode())
    write(t, "lf-records-in-pieces", b"\3\x07\x00\x40" + dsp_text(3, "\n").encode())
    write(t, "short-lines-and-blanks",
          b"\0" + b"ab\r\n\n:1\r\n  :10 00 00 00 AB cd EF\r\n;comment-like GHI\n:00000001FF")
    write(t, "invalid-in-line-3", b"\x01\x05" + b":100000\r\n:0102\r\n:10\t0000\r\nFF\r\n")
    write(t, "cr-only-and-high-byte", b"\0" + b":1000\r:2000\r\r\n:30\xc3\xa9\n")


def app_image(size, version, tag, fill=0x5A):
    out = bytearray([fill]) * size
    marker = b"HIZOLT.THISISTHEAPPVERSION->" + version + b"\0"
    out[40:40 + len(marker)] = marker
    hw = b"HARDWAREVRSION->" + tag
    out[120:120 + len(hw)] = hw
    return bytes(out)


def system_services(signature, size, tag=b""):
    out = bytearray(size)
    out[0:8] = signature
    if tag:
        out[32:36] = tag
    return bytes(out)


SIG_BRANCH = bytes([0x0E, 0x00, 0x00, 0xEA, 0x01, 0xF6, 0x8F, 0xE2])
SIG_VECTORS = bytes([0x28, 0xF0, 0x9F, 0xE5, 0x28, 0xF0, 0x9F, 0xE5])
SIG_IMX = bytes([0xD1, 0x00, 0x20, 0x40, 0x00, 0x00, 0x80, 0x87])


def image():
    t = "fuzz_image"
    # flags, boot version, name length, name, file
    write(t, "application-kt2-boot50", b"\x12\x32\x07app.bin" + app_image(200, b"0348", b"KT2"))
    write(t, "application-mismatch-yes", b"\3\x0a\x00" + app_image(180, b"1234", b"KT3"))
    write(t, "version-at-end", b"\x16\x00\x06fw.HEX" + b"xxHIZOLT.THISISTHEAPPVERSION->0")
    write(t, "system-services-branch", b"\0\0\x00" + system_services(SIG_BRANCH, 64))
    write(t, "system-services-omap", b"\x18\0\x09ss.v1.bin" + system_services(SIG_VECTORS, 48, b"OMAP"))
    write(t, "system-services-sitara", b"\x20\x0b\x00" + system_services(SIG_VECTORS, 40, b"SITA"))
    write(t, "system-services-imx", b"\0\xff\x0bimage..hexa" + system_services(SIG_IMX, 36))
    write(t, "dsp-text", b"\x1c\0\x00" + dsp_text(2, "\r\n").encode())


def args(*items):
    return b"\0".join(x.encode() if isinstance(x, str) else x for x in items)


def cli_args():
    t = "fuzz_cli_args"
    write(t, "cli-program", args("program", "--port", "COM5", "--baud=115200", "-t", "dsp",
                                 "--dsp-sector", "F1", "--form", "a", "--verify", "fw.hex"))
    write(t, "cli-erase-json", args("erase", "--type=system", "--no-activate-loader", "--json",
                                    "--sim-option=--noise=3", "--reply-timeout", "5", "ss.bin"))
    write(t, "sim-faults", args("--usb=bench", "--pace", "line", "--start=loader", "--form", "B",
                                "--error-on-block=3x2", "--drop-on-block", "4", "--chunk=7:3",
                                "--fault-twice=erase,boot-version", "--fault-extra=announce@block:2",
                                "--error-rate=0.25", "--seed", "0x10"))
    write(t, "sim-layout", args("--processor", "MX31", "--app-base", "0x40000",
                                "--area-size=dsp=4096", "--boot-version", "44", "--alt-announce",
                                "--power-loss-after-block=5", "--power-on-after-ms", "30", "-v"))
    write(t, "desktop", args("-x", "/com:7", "-COM:/dev/ttyUSB0", "/home/jane/fw.bin", "-COM7x"))
    write(t, "desktop-odd-ports", args("-COM-5", "/COM 12", "-com999", "/computer.bin", ""))


def settings():
    t = "fuzz_settings"

    def seed(name, port, text, save=True):
        write(t, name, bytes([len(port) | (0x80 if save else 0)]) + port + text)

    seed("plain", b"COM3", b"[CommSettings]\nPort=4\nBaud=115200\n\n[LoaderForms]\nCOM3=B\n")
    seed("device-form", b"/dev/serial/by-id/usb-A1-if00",
         b"[LoaderForms]\n%2Fdev%2Fserial%2Fby-id%2Fusb-A1-if00=A\n")
    seed("damaged", b"", b"[CommSettings]\nPort=banana\nBaud=-5\n\x01\x02 garbage\n", save=False)
    seed("quoted-and-escaped", b"a%b\\c",
         b'[CommSettings]\nPort="999"\nBaud=@Variant(\\0\\0\\0\\x2)\n[LoaderForms]\na%25b%5Cc=B\n')
    seed("empty-keys", b"COM1", b"[CommSettings]\n=5\nPort=2\n[LoaderForms]\n=B\n", save=False)
    seed("unknown-variant", b"COM2", b"[CommSettings]\nBaud=@Variant(\\0\\0\\0?)\nPort=5\n")
    seed("no-section-long-values", b"usb:USB_1",
         b"Port=7\r\n[CommSettings\r\nBaud=99999999999999999999\r\n[General]\r\nx=y\r\n")


def sim_receive():
    t = "fuzz_sim_receive"

    def advance(ms):
        return bytes([1, ms // 4])

    def short(ptype, value=0, word=0, corrupt=False):
        return bytes([2, ptype, value]) + struct.pack("<HH", word, 0) + bytes([0x80 if corrupt else 0])

    def erase(pick):
        return bytes([2, 21, 0]) + struct.pack("<HH", 0, 0) + bytes([1, pick])

    def block(ptype, seq, area, page, count, data, in_app=False):
        return (bytes([2, ptype, 0]) + struct.pack("<HH", 0, seq) + bytes([3 if in_app else 2])
                + bytes([area, page]) + struct.pack("<H", count) + bytes([len(data) // 4]) + data)

    def text(pick, *operands):
        return bytes([3, pick] + list(operands))

    def raw(data):
        return bytes([0, len(data)]) + data

    header = transfer_header = struct.pack("<IIII", 0, 35, 32, 0)
    write(t, "capture-erase-program",
          bytes([0, 0, 0]) + advance(32) + short(7) + advance(8) + erase(0) + advance(280)
          + block(23, 0, 0, 0, 48, transfer_header + bytes(range(32))) + advance(8)
          + block(25, 0, 0, 0, 48, transfer_header + bytes(range(32))) + advance(8))
    write(t, "application-dsp-lines",
          bytes([2, 0, 0]) + advance(1000) + text(1) + text(3) + text(7) + advance(300)
          + text(9, 1, 8) + b"01234567" + text(9, 2, 4) + b"89AB" + advance(8) + text(8)
          + advance(8) + text(0 | 64) + advance(200))
    write(t, "chunked-faults-in-pieces",
          bytes([0x71, 0x23, 3, 5, 1, 9]) + advance(40) + short(27) + short(28, 24) + advance(20)
          + erase(3) + advance(300) + block(23, 0, 0, 0, 256, bytes(64)) + advance(12)
          + block(23, 1, 0, 1, 256, bytes(64)) + advance(12) + short(22) + advance(40))
    write(t, "raw-noise-power-cycle",
          bytes([0x81, 0x05, 0]) + advance(24) + raw(b"\x02\x00\x11\x00junk$JBO") + bytes([4])
          + advance(48) + raw(b"OT\r$JBOOT\r") + advance(40) + short(9, corrupt=True)
          + short(7) + advance(20))
    write(t, "in-app-programmer",
          bytes([0x06, 0, 1, 7]) + advance(20) + text(2) + erase(1)
          + advance(260) + block(23, 0, 1, 0, 2048, transfer_header + bytes(48), in_app=True)
          + advance(10))


TARGETS = {"fuzz_framer": framer, "fuzz_dsp_reader": dsp_reader, "fuzz_image": image,
           "fuzz_cli_args": cli_args, "fuzz_settings": settings,
           "fuzz_sim_receive": sim_receive}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
