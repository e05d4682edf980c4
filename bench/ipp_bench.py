#!/usr/bin/env python3
"""IPP against a driverless CUPS queue, in one run: Get-Printer-Attributes per second and the
time from Print-Job of a 20-page PDF to the document at the spooler.

    bench/ipp_bench.py [--exe build/linux-release/spoolgate] [--seconds 5] [--reps 3] [--dir /dev/shm]
                       [--many-clients] [--formats application/pdf,application/octet-stream]
                       [--dpi 300] [--color-mode monochrome] [--media na_letter_8.5x11in]
                       [--only anchor] [--ipptool] [--cups-log-level info] [--keep]

The whole run happens in a network namespace of its own (the script re-executes itself under
`unshare --net`), where loopback is the only interface: every server here listens and
talks there and nowhere else.

The anchor: a private cupsd (own configuration, spool and logs in the work folder, Listen
127.0.0.1:<port>) with two driverless queues made by `lpadmin -m everywhere`, each printing
to an `ippeveprinter` (cups-ipp-utils) on loopback as its IPP Everywhere device:
- "cups-pdf": the device takes application/pdf, so the queue hands the PDF on (pdftopdf);
- "cups-raster": the device takes image/pwg-raster only, so the queue rasterises the PDF
  (pdftopdf, gstoraster) and sends PWG raster.
Each device runs a command per document that renames the received file into an output folder:
the anchor's document is complete when it appears there. ippeveprinter refuses to start
without an avahi daemon; bench/no_dnssd_shim.c (compiled here with cc, preloaded) answers
its DNS-SD registration calls and sends nothing.

The product: the native program with one printer on the directory spooler, enable_ipp on its
own port; requests go to /ipp/print/<name> there ("spoolgate"), and for PDF also through its
own print API, POST /api/print with the same paper and monochrome ("sg-api"), to tell the IPP
layer's cost from the rendering's. Its document is complete when the spooler's file is
renamed into the printer's folder (a name without the leading dot).

The client is this script's own (its requests built by tests/e2e/ipp_client.py): HTTP/1.1
keep-alive, answers read by Content-Length or chunks; Get-Printer-Attributes with
requested-attributes "all", on one kept connection and on 16 connections at once (16 client
processes); the client's CPU share
is printed beside each figure (near 100 % of a core per connection means the figure is the
client's limit). Print-Job asks every receiver for the same resolution, colour mode and
media and sends the document chunked in 64 KiB pieces, as CUPS clients do; its time runs
from just before the connection opens until the document is complete at the spooler, polled
every 1 ms; the median of the repetitions (rotating order) is printed, with the server's CPU
(cupsd's includes the filters and backend it waited for). Peak RSS: the server's VmHWM (reset
through /proc/PID/clear_refs before each measurement) and, for Print-Job, the peak of its
process tree's summed RSS sampled every 5 ms (the devices not counted). The load (uptime) is
printed before and after. Ratios: spoolgate / cupsd for requests per second (goal at least
1.0), spoolgate / anchor for Print-Job time (goal at most 1.0). bench/README.md says more.
"""

import argparse
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import ipp_client as ipp  # noqa: E402  (the request encoder of the end-to-end tests)
import run_e2e  # noqa: E402  (the private cupsd and the program's fixture of the end-to-end tests)
from helpers import end_process, free_ports, start_process, wait_until  # noqa: E402

NETNS_MARK = "SG_IPP_BENCH_NETNS"
PRINTER = "Bench"
KEPT_OUTPUTS = None  # with --keep: the folder every document received is moved to
KiB = 1024

# ---------------------------------------------------------------------------------------
# IPP messages: the requests from the end-to-end tests' client (tests/e2e/ipp_client.py)


def get_printer_attributes(printer_uri, request_id=1):
    return ipp.request(ipp.GET_PRINTER_ATTRIBUTES, printer_uri, ipp.attr(ipp.KEYWORD, "requested-attributes", "all"),
                       request_id=request_id, user="bench")


def print_job(printer_uri, document_format, dpi, color_mode, media, request_id=1):
    job = ipp.attr(ipp.RESOLUTION, "printer-resolution", struct.pack(">iiB", dpi, dpi, 3)) if dpi else b""
    job += ipp.attr(ipp.KEYWORD, "media", media) if media else b""
    job += ipp.attr(ipp.KEYWORD, "print-color-mode", color_mode) if color_mode else b""
    operation = ipp.attr(ipp.NAME, "job-name", "bench-20-pages") + ipp.attr(ipp.MIME, "document-format", document_format)
    return ipp.request(ipp.PRINT_JOB, printer_uri, operation, job, request_id=request_id, user="bench")


def ipp_status(body):
    """(status code, number of attributes) of an IPP answer."""
    if len(body) < 9:
        raise RuntimeError(f"IPP answer of {len(body)} bytes")
    status = struct.unpack_from(">H", body, 2)[0]
    i, count = 8, 0
    while i < len(body):
        tag = body[i]
        i += 1
        if tag == 0x03:
            return status, count
        if tag < 0x10:
            continue
        n = struct.unpack_from(">H", body, i)[0]
        count += n > 0
        i += 2 + n
        v = struct.unpack_from(">H", body, i)[0]
        i += 2 + v
    raise RuntimeError("IPP answer without its end tag")


# ---------------------------------------------------------------------------------------
# HTTP/1.1 with keep-alive


class Connection:
    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source = port, source
        self.sock = self._connect()
        self.buf = bytearray()
        self.reconnects = self.closed_early = 0

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(256 * KiB)
        if not data:
            raise ConnectionError("the server closed the connection")
        self.buf += data

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            self._fill()

    def _exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def _connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=120, source_address=(self.source, 0))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def _reconnect(self):
        self.sock.close()
        self.sock = self._connect()
        self.buf.clear()

    def request(self, path, head_extra, body_parts, chunked):
        """Sends one POST (body_parts: a list of bytes) and returns (status, headers, body). A
        kept connection the server closed before any byte of the answer (HTTP lets a server
        close an idle one) is opened again and the request sent once more, as clients do;
        counted in `closed_early`."""
        try:
            self._send(path, head_extra, body_parts, chunked)
            self._fill_first()
        except (BrokenPipeError, ConnectionResetError, ConnectionError):
            self.closed_early += 1
            self._reconnect()
            self._send(path, head_extra, body_parts, chunked)
        return self._answer()

    def _send(self, path, head_extra, body_parts, chunked):
        if "content-type:" not in head_extra.lower():
            head_extra += "Content-Type: application/ipp\r\n"
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n" + head_extra + ("Transfer-Encoding: chunked\r\n\r\n" if chunked else "\r\n")).encode()
        if chunked:
            self.sock.sendall(head)
            for part in body_parts:
                self.sock.sendall(b"%x\r\n%b\r\n" % (len(part), part))
            self.sock.sendall(b"0\r\n\r\n")
        else:
            self.sock.sendall(head + b"".join(body_parts))

    def _fill_first(self):
        if not self.buf:
            self._fill()

    def _answer(self):
        while True:
            status = self._line().split(b" ", 2)
            headers = {}
            while True:
                line = self._line()
                if not line:
                    break
                k, _, v = line.partition(b":")
                headers[k.strip().lower().decode()] = v.strip().decode()
            code = int(status[1])
            if code != 100:
                break
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exactly(size)
                self._exactly(2)
            body = bytes(body)
        else:
            body = self._exactly(int(headers.get("content-length", "0")))
        if headers.get("connection", "").lower() == "close" or status[0] == b"HTTP/1.0":
            self._reconnect()
            self.reconnects += 1
        return code, headers, body


def gpa_worker(port, path, uri, source, start_at, seconds, out):
    try:
        conn = Connection(port, source)
    except OSError as e:
        out.put((0, 1, 0, 0, 0.0, str(e), 0, 0))
        return
    req = get_printer_attributes(uri)
    parts = (req,)
    length = f"Content-Length: {len(req)}\r\n"
    count = errors = size = attributes = 0
    failure = ""
    while time.time() < start_at:
        time.sleep(0.0005)
    cpu0, end = time.process_time(), time.time() + seconds
    try:
        while time.time() < end:
            code, _, body = conn.request(path, length, parts, chunked=False)
            if code != 200 or body[2:4] != b"\x00\x00":
                errors += 1
            elif not attributes:
                attributes = ipp_status(body)[1]
            count += 1
            size = len(body)
    except OSError as e:
        errors += 1
        failure = str(e)
    out.put((count, errors, size, conn.reconnects, time.process_time() - cpu0, failure, conn.closed_early, attributes))
    conn.close()


def gpa_rate(port, path, uri, connections, seconds, many_clients=False):
    """{rate: requests/s, errors, bytes: of an answer, attributes: in an answer, reconnects:
    after "Connection: close", closed: kept connections closed before an answer, cpu: client
    CPU share per connection}."""
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    start_at = time.time() + 0.3 + 0.02 * connections
    procs = [ctx.Process(target=gpa_worker, args=(port, path, uri, f"127.0.0.{i + 1 if many_clients else 1}",
                                                  start_at, seconds, out))
             for i in range(connections)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 120) for _ in procs]
    for p in procs:
        p.join()
    for failure in sorted({r[5] for r in results if r[5]}):
        print(f"    connections to {port} failed: {failure}", flush=True)
    return {"rate": sum(r[0] for r in results) / seconds, "errors": sum(r[1] for r in results),
            "bytes": max(r[2] for r in results), "attributes": max(r[7] for r in results),
            "reconnects": sum(r[3] for r in results), "closed": sum(r[6] for r in results),
            "cpu": sum(r[4] for r in results) / seconds / connections}


IPPTOOL_GPA = """{
    NAME "Get-Printer-Attributes all"
    OPERATION Get-Printer-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR naturalLanguage attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name bench
    ATTR keyword requested-attributes all
    STATUS successful-ok
}
"""


def ipptool_rate(work, uri, seconds):
    """Requests per second of ipptool on one connection (every answer parsed and its status
    checked, in C): one test file holding the request n times (its -n repeats nothing without
    -i, whose pause would be counted), n chosen from a first short run to last about `seconds`."""
    test = os.path.join(work, "gpa.test")
    n = 200
    while True:
        with open(test, "w") as f:
            f.write(IPPTOOL_GPA * n)
        t0, cpu0 = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
        r = subprocess.run(["ipptool", "-q", uri, test])
        elapsed, cpu1 = time.monotonic() - t0, resource.getrusage(resource.RUSAGE_CHILDREN)
        if r.returncode != 0:
            return None, 0.0
        if elapsed >= seconds / 2 or n >= 10 ** 6:
            return n / elapsed, (cpu1.ru_utime + cpu1.ru_stime - cpu0.ru_utime - cpu0.ru_stime) / elapsed
        n = int(n * seconds / max(elapsed, 0.01))


# ---------------------------------------------------------------------------------------
# Memory


def read_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * KiB
    except OSError:
        pass
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


class TreeSampler:
    """The peak of the summed RSS of a process and its descendants, sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, sum(read_status(p, "VmRSS") for p in descendants(self.pid)))
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


# ---------------------------------------------------------------------------------------
# The document and the servers


def make_pdf(path, pages=20):
    """A Letter PDF made by Ghostscript's pdfwrite: per page a heading, 40 lines of text, a grey
    bar, a black circle and a red box, so every page has text, fills and colour."""
    ps = ["%!PS-Adobe-3.0", "<< /PageSize [612 792] >> setpagedevice"]
    for n in range(1, pages + 1):
        ps.append(f"/Helvetica-Bold findfont 28 scalefont setfont 72 720 moveto (Page {n} of {pages}) show")
        ps.append("/Times-Roman findfont 10 scalefont setfont")
        for line in range(40):
            ps.append(f"72 {690 - line * 12} moveto (Line {line + 1}: the quick brown fox jumps over the lazy dog "
                      f"{n * 100 + line}) show")
        ps.append(f"0.6 setgray 72 160 {100 + n * 15} 30 rectfill 0 setgray newpath 450 110 {20 + n} 0 360 arc fill "
                  "1 0 0 setrgbcolor 80 60 120 40 rectfill 0 setgray showpage")
    src = path + ".ps"
    with open(src, "w") as f:
        f.write("\n".join(ps) + "\n")
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", f"-sOutputFile={path}", src],
                   check=True, capture_output=True)
    os.remove(src)


class Device:
    """An ippeveprinter on loopback taking `formats`; each document it receives is renamed into
    `self.out` by its per-document command."""

    def __init__(self, work, name, formats, shim):
        self.port = free_ports(1)[0]
        root = os.path.join(work, "device-" + name)
        self.spool, self.out = os.path.join(root, "spool"), os.path.join(root, "out")
        os.makedirs(self.spool)
        os.makedirs(self.out)
        command = os.path.join(root, "done.sh")
        with open(command, "w") as f:
            f.write(f'#!/bin/sh\nexec mv "$1" "{self.out}/"\n')
        os.chmod(command, 0o755)
        self.log = os.path.join(root, "ippeveprinter.log")
        self.proc = start_process(["ippeveprinter", "-r", "off", "-n", "localhost", "-p", str(self.port),
                                   "-d", self.spool, "-c", command, "-f", formats, "-m", "Bench Device",
                                   "bench-" + name], self.log, env=dict(os.environ, LD_PRELOAD=shim))
        self.uri = f"ipp://127.0.0.1:{self.port}/ipp/print"

        def answers():
            if self.proc.poll() is not None:
                raise RuntimeError(f"ippeveprinter ended: {run_e2e.PrivateCups._tail(self.log)}")
            return subprocess.run(["ipptool", "-q", self.uri, "get-printer-attributes.test"],
                                  stderr=subprocess.DEVNULL).returncode == 0

        wait_until(answers, 20, f"ippeveprinter {name}", interval=0.2)

    def close(self):
        end_process(self.proc)


def start_anchor(work, shim, log_level):
    port = free_ports(1)[0]
    cups = run_e2e.PrivateCups(work, extra_conf=f"Listen 127.0.0.1:{port}\nLogLevel {log_level}\nServerName 127.0.0.1\n")
    backend = os.path.join(cups.root, "bin", "backend", "ipp")
    shutil.copyfile("/usr/lib/cups/backend/ipp", backend)
    os.chmod(backend, 0o700)
    devices = {"cups-pdf": Device(work, "pdf", "application/pdf,image/pwg-raster", shim),
               "cups-raster": Device(work, "raster", "image/pwg-raster", shim)}
    for name, device in devices.items():
        cups.add_queue(name, device.uri, ("-m", "everywhere"))
    cups.port = port

    def queue_idle(name):
        r = subprocess.run(["lpstat", "-h", cups.socket_path, "-o", name], capture_output=True, text=True,
                           env=cups._env())
        return r.returncode == 0 and not r.stdout.strip()

    cups.queue_idle = queue_idle
    return cups, devices


def start_product(work, exe):
    target = run_e2e.NativeTarget(exe, os.path.join(work, "product"))
    fx = run_e2e.Fixture(target)
    raw, web, ipp = fx.free_ports(3)
    fx.add_printer(PRINTER)
    server = fx.start_server(fx.config([(PRINTER, raw, "auto")], web, enable_ipp=True, ipp_port=ipp))
    return fx, server, ipp, web, os.path.join(target.spool.root, PRINTER)


# ---------------------------------------------------------------------------------------


def finished_files(folder):
    return {n for n in os.listdir(folder) if not n.startswith(".")}


class Receiver:
    """Where requests go (port, HTTP path, printer-uri), where the document lands, the server's
    pid, and a check that it has no job left (the next job must not wait for the last one)."""

    def __init__(self, port, path, folder, pid, idle, api=False):
        self.port, self.path, self.uri = port, path, f"ipp://127.0.0.1:{port}{path}"
        self.folder, self.pid, self.idle = folder, pid, idle
        self.api = api  # the program's own print API (POST /api/print), not IPP


def cpu_seconds(pid):
    """CPU time of the process and of the children it has waited for (cupsd's filters and
    backends)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def print_once(receiver, pdf, document_format, job, show=False):
    """(seconds from the first byte to the document at the spooler, seconds to the answer,
    server VmHWM, tree peak RSS, output bytes, server CPU seconds until it is idle again)."""
    port, path, uri, folder, pid = receiver.port, receiver.path, receiver.uri, receiver.folder, receiver.pid
    wait_until(receiver.idle, 60, f"{uri} to finish its last job", interval=0.01)
    before = finished_files(folder)
    reset_peak(pid)
    sampler = TreeSampler(pid)
    cpu0 = cpu_seconds(pid)
    req = print_job(uri, document_format, *job)
    t0 = time.monotonic()
    conn = Connection(port)
    if receiver.api:
        code, _, body = conn.request(path, f"Content-Type: application/octet-stream\r\nContent-Length: {len(pdf)}\r\n",
                                     [pdf], chunked=False)
        status = 0 if code == 200 else None
    else:
        pieces = [req + pdf[:64 * KiB - len(req)]] + [pdf[i:i + 64 * KiB]
                                                      for i in range(64 * KiB - len(req), len(pdf), 64 * KiB)]
        code, _, body = conn.request(path, "", pieces, chunked=True)
        status = ipp_status(body)[0] if code == 200 else None
    answered = time.monotonic() - t0
    conn.close()
    if status is None or status >= 0x0100:
        sampler.stop()
        raise RuntimeError(f"Print-Job to {port}{path}: HTTP {code}, IPP status {status!r}")
    new = wait_until(lambda: finished_files(folder) - before, 300, f"the document in {folder}", interval=0.001)
    elapsed = time.monotonic() - t0
    tree = sampler.stop()
    wait_until(receiver.idle, 60, f"{uri} to finish the job", interval=0.01)
    cpu = cpu_seconds(pid) - cpu0
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in new)
    if show:
        for n in sorted(new):
            print(f"    {folder}: {describe(os.path.join(folder, n))}", flush=True)
    for n in new:
        if KEPT_OUTPUTS:
            os.makedirs(KEPT_OUTPUTS, exist_ok=True)
            os.rename(os.path.join(folder, n), os.path.join(KEPT_OUTPUTS, f"{time.monotonic_ns()}-{n}"))
        else:
            os.remove(os.path.join(folder, n))
    return elapsed, answered, read_status(pid, "VmHWM"), tree, size, cpu


def pwg_pages(data):
    """[(width, height, dpi, bits per pixel)] of every page of a PWG raster stream (each page's
    run-length coded lines are walked to find the next header)."""
    pages, i = [], 4
    while i + 1796 <= len(data):
        dpi, width, height = struct.unpack_from(">I", data, i + 276)[0], *struct.unpack_from(">II", data, i + 372)
        bpp, bpl = struct.unpack_from(">II", data, i + 388)
        pages.append((width, height, dpi, bpp))
        i += 1796
        step, y = max(1, bpp // 8), 0
        while y < height:
            y += data[i] + 1
            i, x = i + 1, 0
            while x < bpl:
                n = data[i]
                i, x = (i + 1 + step, x + (n + 1) * step) if n < 128 else (i + 1 + (257 - n) * step,
                                                                             x + (257 - n) * step)
    return pages


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"RaS2":
        pages = pwg_pages(data)
        kinds = sorted(set(pages))
        return f"PWG raster, {len(pages)} page(s) " + ", ".join(f"{w}x{h} px at {d} dpi, {b} bits/px"
                                                                for w, h, d, b in kinds)
    if data[:5] == b"%PDF-":
        info = subprocess.run(["pdfinfo", path], capture_output=True, text=True).stdout if shutil.which("pdfinfo") else ""
        pages = next((ln.split()[-1] for ln in info.splitlines() if ln.startswith("Pages:")), "?")
        size = next((ln.split(":", 1)[1].strip() for ln in info.splitlines() if ln.startswith("Page size:")), "?")
        return f"PDF, {pages} page(s), {size}"
    return f"{data[:8]!r}..."


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def mib(n):
    return f"{n / (1024 * 1024):.1f} MiB"


def enter_namespace():
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "linux-release", "spoolgate"))
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each requests-per-second measurement")
    ap.add_argument("--reps", type=int, default=3, help="Print-Job repetitions per receiver")
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--many-clients", action="store_true",
                    help="the parallel connections from 127.0.0.1 ... 127.0.0.N instead of all from 127.0.0.1")
    ap.add_argument("--formats", default="application/pdf,application/octet-stream",
                    help="document-format values of the Print-Job runs, comma-separated")
    ap.add_argument("--dir", default="/dev/shm")
    ap.add_argument("--dpi", type=int, default=300, help="printer-resolution asked for in Print-Job (0: none)")
    ap.add_argument("--only", choices=["anchor"], help="measure the anchor alone (no program)")
    ap.add_argument("--color-mode", default="monochrome",
                    help="print-color-mode asked for in Print-Job (the anchor's devices are monochrome; '' for none)")
    ap.add_argument("--media", default="na_letter_8.5x11in",
                    help="media asked for in Print-Job: the document's own size ('' for none)")
    ap.add_argument("--cups-log-level", default="warn", help="cupsd's LogLevel (info shows the filters run)")
    ap.add_argument("--ipptool", action="store_true",
                    help="also time ipptool on one connection (its own CPU is the limit: about 380 req/s here)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder and every document received (outputs/)")
    args = ap.parse_args()
    if args.only is None and not os.path.isfile(args.exe):
        sys.exit(f"{args.exe} not found; build it (cmake --preset linux-release) or pass --exe, or --only anchor")
    for tool in ("cupsd", "lpadmin", "ippeveprinter", "ipptool", "gs", "cc", "unshare"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (Debian: cups, cups-ipp-utils, ghostscript, gcc, util-linux)")
    enter_namespace()

    print(f"load before: {uptime()}", flush=True)
    work = tempfile.mkdtemp(prefix="sg-ipp-bench-", dir=args.dir)
    if args.keep:
        global KEPT_OUTPUTS
        KEPT_OUTPUTS = os.path.join(work, "outputs")
    os.chmod(work, 0o755)
    cups = fx = None
    devices = {}
    try:
        shim = os.path.join(work, "no_dnssd_shim.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "no_dnssd_shim.c")],
                       check=True)
        pdf_path = os.path.join(work, "20-pages.pdf")
        make_pdf(pdf_path)
        with open(pdf_path, "rb") as f:
            pdf = f.read()
        cups, devices = start_anchor(work, shim, args.cups_log_level)
        receivers = {}  # name: (port, path, uri, spool folder, server pid)
        for name, device in devices.items():
            receivers[name] = Receiver(cups.port, f"/printers/{name}", device.out, cups.proc.pid,
                                       lambda name=name: cups.queue_idle(name))
        if args.only is None:
            fx, server, ipp_port, web_port, folder = start_product(work, args.exe)
            path = "/ipp/print/" + urllib.parse.quote(PRINTER)
            receivers["spoolgate"] = Receiver(ipp_port, path, folder, server.proc.pid, lambda: True)
            # The same document through the program's own print API, asking what the IPP jobs ask.
            query = urllib.parse.urlencode({"printer": PRINTER, "paper": "Letter", "monochrome": "1"})
            api = Receiver(web_port, "/api/print?" + query, folder, server.proc.pid, lambda: True, api=True)
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "cups-daemon"], capture_output=True,
                                 text=True).stdout or "?"
        print(f"PDF: 20 Letter pages, {len(pdf)} bytes (Ghostscript pdfwrite); anchor: cupsd {version}, queues "
              "made by lpadmin -m everywhere on ippeveprinter devices", flush=True)

        # Get-Printer-Attributes: cupsd through the PDF queue (the raster one answers alike).
        gpa = {}  # (name, connections): gpa_rate's figures and the server's VmHWM
        names = ["cups-pdf"] + (["spoolgate"] if "spoolgate" in receivers else [])
        for conns in (1, args.connections):
            for name in names if conns == 1 else names[::-1]:
                port, path, uri, pid = (receivers[name].port, receivers[name].path, receivers[name].uri,
                                        receivers[name].pid)
                gpa_rate(port, path, uri, conns, min(1.0, args.seconds), args.many_clients)  # warm-up
                reset_peak(pid)
                rate = gpa_rate(port, path, uri, conns, args.seconds, args.many_clients)
                gpa[(name, conns)] = r = dict(rate, hwm=read_status(pid, "VmHWM"))
                print(f"  Get-Printer-Attributes  {name:10s} {conns:2d} connection(s): {r['rate']:8.0f} req/s  "
                      f"answer {r['bytes']} B, {r['attributes']} attributes  errors {r['errors']}  "
                      f"closed before an answer {r['closed']}  Connection: close {r['reconnects']}  "
                      f"client CPU {r['cpu'] * 100:3.0f} %/conn  server VmHWM {mib(r['hwm'])}", flush=True)
        tool = {}  # the same one-connection figure with ipptool as the client
        for name in names if args.ipptool else []:
            tool[name], cpu = ipptool_rate(work, receivers[name].uri, args.seconds)
            print(f"  Get-Printer-Attributes  {name:10s} ipptool,  1 connection : "
                  + (f"{tool[name]:8.0f} req/s  ipptool CPU {cpu * 100:3.0f} %" if tool[name] else "failed"), flush=True)

        # Print-Job of the 20-page PDF, per document format.
        job = (args.dpi, args.color_mode, args.media)
        times = {}  # (format, name): [(seconds, answered after, VmHWM, tree peak, output bytes)]
        for fmt in args.formats.split(","):
            targets = dict(receivers)
            if fmt == "application/pdf" and args.only is None:
                targets["sg-api"] = api
            order = list(targets)
            for n in list(order):  # warm-up, not counted
                try:
                    print_once(targets[n], pdf, fmt, job, show=True)
                except (OSError, RuntimeError) as e:
                    print(f"  Print-Job {fmt} {n}: {e}; left out", flush=True)
                    order.remove(n)
            for rep in range(args.reps):
                for n in order[rep % len(order):] + order[:rep % len(order)]:
                    times.setdefault((fmt, n), []).append(t := print_once(targets[n], pdf, fmt, job))
                    print(f"  Print-Job {fmt} {n:10s} rep {rep + 1}: {t[0] * 1000:8.1f} ms (answered after "
                          f"{t[1] * 1000:7.1f} ms)  output {t[4]} B  server VmHWM {mib(t[2])}  tree peak {mib(t[3])}  "
                          f"server CPU {t[5]:.2f} s",
                          flush=True)

        print(f"\nResults (Get-Printer-Attributes {args.seconds:g} s each, {args.connections} connections from "
              f"{'as many addresses' if args.many_clients else '127.0.0.1'}; Print-Job median of {args.reps}, "
              f"asked: {args.dpi or 'default'} dpi, {args.color_mode or 'default colour mode'}, {args.media or 'default media'})")
        for conns in (1, args.connections):
            line = "  ".join(f"{n} {gpa[(n, conns)]['rate']:.0f} req/s (VmHWM {mib(gpa[(n, conns)]['hwm'])})"
                             for n in names)
            if "spoolgate" in names and gpa[("cups-pdf", conns)]["rate"]:
                line += (f"  spoolgate/cupsd {gpa[('spoolgate', conns)]['rate'] / gpa[('cups-pdf', conns)]['rate']:.2f}"
                         " (goal >= 1.0)")
            print(f"  Get-Printer-Attributes, {conns} connection(s): {line}")
        if tool.get("spoolgate") and tool.get("cups-pdf"):
            print(f"  Get-Printer-Attributes, ipptool, 1 connection: cups-pdf {tool['cups-pdf']:.0f} req/s  spoolgate "
                  f"{tool['spoolgate']:.0f} req/s  spoolgate/cupsd {tool['spoolgate'] / tool['cups-pdf']:.2f}")
        med = {k: statistics.median(t[0] for t in v) for k, v in times.items()}
        peak = {k: (max(t[2] for t in v), max(t[3] for t in v)) for k, v in times.items()}
        cpu = {k: statistics.median(t[5] for t in v) for k, v in times.items()}
        for (fmt, n), m in med.items():
            print(f"  Print-Job 20 pages, {fmt}, to the spooler: {n:10s} {m * 1000:8.1f} ms  "
                  f"server VmHWM {mib(peak[(fmt, n)][0])}  tree peak {mib(peak[(fmt, n)][1])}  "
                  f"server CPU {cpu[(fmt, n)]:.2f} s")
        for fmt in args.formats.split(","):
            for anchor in ("cups-pdf", "cups-raster"):
                if (fmt, "spoolgate") in med and (fmt, anchor) in med:
                    ours, theirs = (fmt, "spoolgate"), (fmt, anchor)
                    print(f"  {fmt}: spoolgate/{anchor}: time {med[ours] / med[theirs]:.2f} (goal <= 1.0), "
                          f"tree peak RSS {peak[ours][1] / peak[theirs][1]:.2f}")
        print(f"load after: {uptime()}")
    finally:
        if fx is not None:
            fx.cleanup()
        for d in devices.values():
            d.close()
        if cups is not None:
            cups.close()
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
