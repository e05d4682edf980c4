"""Hostile IPP over the wire, on the IPP port: names and values past their limits, values that
claim more bytes than arrive, collections nested 1,000 deep, 10,000 attributes, a request
larger than any body may be, a chunked body that never ends, and a PWG raster document whose
header declares 100000 x 100000 pixels. Each gets its IPP status (or an HTTP refusal or a
closed connection where the framing itself is at fault), the program's peak memory stays
low, and a job sent afterwards from the same address still prints."""

import json
import os
import socket
import struct
import threading
import time
import urllib.parse

import ipp_client as ipp
from helpers import wait_until
from test_ipp import ipp_server, printed_files, printer_name

BAD_REQUEST, ENTITY_TOO_LARGE, VALUE_TOO_LONG = 0x0400, 0x0408, 0x0409
PEAK_RSS_LIMIT_KB = 400 * 1024  # the refused raster alone would need 30 GB


def _peak_rss_kb(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM:")).split()[1])


def _nested(depth):
    """A media-col holding a collection `depth` levels deep."""
    out = ipp.attr(ipp.BEG_COLLECTION, "media-col", b"")
    for _ in range(depth - 1):
        out += ipp.attr(ipp.MEMBER_NAME, "", "media-size") + ipp.attr(ipp.BEG_COLLECTION, "", b"")
    return out + ipp.attr(ipp.END_COLLECTION, "", b"") * depth


def _cut_value(uri):
    """A request whose last value says 200 bytes (within a keyword's limit) and has 10: the
    message ends inside it."""
    body = ipp.request(ipp.GET_PRINTER_ATTRIBUTES, uri)[:-1]
    return body + struct.pack(">BH", ipp.KEYWORD, 4) + b"dumb" + struct.pack(">H", 200) + b"0123456789"


def _pwg_header(width, height, dpi=300, bits=8, color_space=18, colors=1):
    """A PWG raster file's sync word and one page header (1796 bytes, fields big-endian)."""
    h = bytearray(1796)
    h[0:64] = b"PwgRaster".ljust(64, b"\0")
    struct.pack_into(">II", h, 276, dpi, dpi)                    # HWResolution
    struct.pack_into(">II", h, 352, width * 72 // dpi, height * 72 // dpi)  # PageSize
    struct.pack_into(">III", h, 372, width, height, 0)           # Width, Height, MediaType
    struct.pack_into(">IIII", h, 384, bits, bits * colors, width * bits * colors // 8, 0)  # BitsPerColor .. ColorOrder
    struct.pack_into(">I", h, 400, color_space)
    struct.pack_into(">I", h, 420, colors)                       # NumColors
    return b"RaS2" + bytes(h)


class _EndlessChunks:
    """A Print-Job whose chunked body sends a small chunk every 0.5 s and never its last one."""

    def __init__(self, port, uri, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                "Content-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
        first = ipp.request(ipp.PRINT_JOB, uri, ipp.attr(ipp.MIME, "document-format", "application/octet-stream"))
        self.sock.sendall(head + b"%x\r\n%s\r\n" % (len(first), first))
        self.started = time.monotonic()
        self.closed_after = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.5):
            try:
                self.sock.sendall(b"10\r\n" + b"x" * 16 + b"\r\n")
            except OSError:
                self.closed_after = time.monotonic() - self.started
                return

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def test_hostile_requests_are_refused_with_their_status_and_bounded(fx):
    printer = printer_name(fx, ("sge2e", "ipp"))
    server, port = ipp_server(fx, printer)
    uri = ipp.printer_uri(port, printer)
    path = urllib.parse.urlsplit(uri).path
    endless = _EndlessChunks(port, uri, path)
    try:
        # While the endless body is open the printer answers other clients, on the web port too.
        with open(os.path.join(server.home, "config.json"), encoding="utf-8") as f:
            web = json.load(f)["web_port"]
        status, _ = ipp.post(web, path, ipp.request(ipp.GET_PRINTER_ATTRIBUTES, ipp.printer_uri(web, printer)))
        assert status == 200 and endless.closed_after is None, (status, endless.closed_after)

        cases = [
            ("a 40000-byte attribute name", VALUE_TOO_LONG,
             ipp.request(ipp.GET_PRINTER_ATTRIBUTES, uri, ipp.attr(ipp.KEYWORD, "x" * 40000, "one"))),
            ("a 65535-byte job-name", VALUE_TOO_LONG,
             ipp.request(ipp.VALIDATE_JOB, uri, ipp.attr(ipp.NAME, "job-name", "n" * 65535))),
            ("a value claiming more bytes than arrive", BAD_REQUEST, _cut_value(uri)),
            ("collections nested 1000 deep", VALUE_TOO_LONG,
             ipp.request(ipp.VALIDATE_JOB, uri, job=_nested(1000))),
            ("10000 attributes", ENTITY_TOO_LARGE,
             ipp.request(ipp.VALIDATE_JOB, uri, job=b"".join(ipp.attr(ipp.KEYWORD, f"x-{i}", "v")
                                                             for i in range(10000)))),
            ("30000 values of one attribute", ENTITY_TOO_LARGE,
             ipp.request(ipp.GET_PRINTER_ATTRIBUTES, uri, ipp.attr(ipp.KEYWORD, "requested-attributes", "all")
                         + b"".join(ipp.attr(ipp.KEYWORD, "", "all") for _ in range(30000)))),
        ]
        for what, want, body in cases:
            for chunked in (False, True):
                http, answer = ipp.post(port, path, body, chunked=chunked)
                assert http == 200, (what, chunked, http, answer[:200])
                _, status, _, _, _ = ipp.decode(answer)
                assert status == want, f"{what} (chunked={chunked}): status 0x{status:04x}, expected 0x{want:04x}"

        # A declared body past every limit: refused on its head, before any of it is read.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                       f"Content-Length: {64 << 30}\r\n\r\n").encode() + ipp.request(ipp.PRINT_JOB, uri))
            http, answer = ipp.read_response(s)
        if http == 200:
            assert ipp.decode(answer)[1] == ENTITY_TOO_LARGE, answer[:100]
        else:
            assert http == 413, (http, answer[:200])

        # A raster page of 100000 x 100000 pixels: refused from its header, nothing allocated.
        job = ipp.attr(ipp.MIME, "document-format", "image/pwg-raster")
        status, groups = ipp.call(port, printer, ipp.PRINT_JOB, job, document=_pwg_header(100000, 100000) + b"\0" * 4096)
        if status < 0x100:
            # Accepted before its pages are read: the job ends aborted, with nothing printed.
            job_id = ipp.first_group(groups, ipp.JOB_GROUP)["job-id"][0]

            def state():
                st, g = ipp.call(port, printer, ipp.GET_JOB_ATTRIBUTES, ipp.attr(ipp.INTEGER, "job-id", job_id))
                s = ipp.first_group(g, ipp.JOB_GROUP).get("job-state", [0])[0]
                return s if s >= 7 else None
            assert wait_until(state, 30, "the oversized raster job to end") == 8, "the job did not end aborted"
            print("    100000 x 100000 raster page: accepted, then the job aborted")
        else:
            assert status in (0x0411, 0x0408), f"status 0x{status:04x} for a 100000 x 100000 raster page"
            print(f"    100000 x 100000 raster page: status 0x{status:04x}")
        assert printed_files(fx, printer) == [], "a part of the refused raster page printed"

        # The endless body is cut by the body's time bound (the io time-out, 30 s, plus the
        # bytes' tiny share) and its connection closed.
        wait_until(lambda: endless.closed_after is not None, 90, "the endless chunked body to be cut")
        print(f"    endless chunked body cut after {endless.closed_after:.1f} s")
        assert endless.closed_after < 60, f"the endless body held its connection for {endless.closed_after:.0f} s"
    finally:
        endless.close()

    peak = _peak_rss_kb(server)
    print(f"    peak RSS {peak // 1024} MiB")
    assert peak < PEAK_RSS_LIMIT_KB, f"peak RSS {peak // 1024} MiB"
    # The next job from the same address prints.
    document = b"after the hostile requests\n"
    status, _ = ipp.call(port, printer, ipp.PRINT_JOB,
                         ipp.attr(ipp.MIME, "document-format", "application/octet-stream"), document=document)
    assert status < 0x100, f"the job afterwards: status 0x{status:04x}"
    wait_until(lambda: printed_files(fx, printer), 60, "the job afterwards at the spooler")
    code, out = server.stop()
    assert code == 0, out[-3000:]
