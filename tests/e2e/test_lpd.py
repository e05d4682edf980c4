"""The LPD port of the real program: CUPS's own lpd backend prints through it (a standard
RFC 1179 client, also streaming and with copies), its queue-state answers, a job in the
compact dialect, and a scripted client's unknown queues, cut jobs, copies and a second
host beside one that holds many connections."""

import os
import socket
import struct
import subprocess
import time

from helpers import wait_until


def _printer_name(fx):
    # A CUPS queue name (which is what Wine shows as the Windows printer) has no blanks.
    return "Office Laser" if fx.name == "native" else "sge2e_lpd"


def _lpd_request(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                return b"".join(chunks)
            chunks.append(b)


def test_cups_lpd_backend_prints_through_the_lpd_port(fx):
    printer = fx.add_printer(_printer_name(fx))
    raw_port, web_port, lpd_port = fx.free_ports(3)
    server = fx.start_server(fx.config([(printer, raw_port, "raw")], web_port, enable_lpd=True, lpd_port=lpd_port))
    server.wait_for(f"The LPD listener is active on port {lpd_port}.")

    cups = fx.cups()
    # Percent-encoded blank and other letter case: CUPS sends the decoded name.
    resource = "Office%20Laser" if fx.name == "native" else printer.upper()
    cups.add_queue("sge2e_lpd_client", f"lpd://127.0.0.1:{lpd_port}/{resource}?snmp=false&contimeout=30")
    payload = os.urandom(1024 * 1024)
    path = os.path.join(server.home, "job.bin")
    with open(path, "wb") as f:
        f.write(payload)
    started = time.monotonic()
    job_id = cups.submit("sge2e_lpd_client", path)
    try:
        jobs = fx.wait_jobs(printer, 1, timeout=90)
    except AssertionError:
        raise AssertionError("no job at the printer; cupsd log:\n" + cups._tail(cups.error_log, 60))
    print(f"    CUPS job {job_id} reached {printer} in {time.monotonic() - started:.1f} s")
    assert jobs[0] == payload, f"job differs: {len(jobs[0])} bytes arrived, {len(payload)} sent"
    server.wait_for(f"Sent {len(payload)} bytes to printer: {printer}")
    # The control file is not printed: one job only, also a moment later.
    time.sleep(1.0)
    assert len(fx.jobs(printer)) == 1, f"{len(fx.jobs(printer))} jobs at {printer}"
    assert server.count("Client connected: 127.0.0.1 -> ") == 1, server.output()

    # Queue state, short and long, as lpq asks for it.
    short = _lpd_request(lpd_port, f"\x03{printer}\n".encode())
    assert short == f"{printer} is ready\nno entries\n".encode(), short
    long_state = _lpd_request(lpd_port, f"\x04{printer} someone\n".encode())
    assert long_state == f"{printer} is ready; jobs are handed to the printer as they arrive\nno entries\n".encode(), \
        long_state

    # The compact dialect on the same port: 0x02 and everything after it is the job.
    dialect_job = b"\x1b%-12345X" + os.urandom(200 * 1024)
    with socket.create_connection(("127.0.0.1", lpd_port), timeout=30) as s:
        s.sendall(b"\x02" + dialect_job)
        s.shutdown(socket.SHUT_WR)
        assert s.recv(16) == b"\x00"
    jobs = fx.wait_jobs(printer, 2)
    assert jobs[1] == dialect_job, f"dialect job differs: {len(jobs[1])} bytes arrived"

    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"


def _start_lpd_server(fx, name):
    printer = fx.add_printer(name)
    raw_port, web_port, lpd_port = fx.free_ports(3)
    server = fx.start_server(fx.config([(printer, raw_port, "raw")], web_port, enable_lpd=True, lpd_port=lpd_port))
    server.wait_for(f"The LPD listener is active on port {lpd_port}.")
    return printer, server, lpd_port


def _copies_arrived(fx, printer, before, copies, payload):
    """A job printed `copies` times: as that many jobs, or (CUPS counts copies) as one job
    with its copy count."""
    if fx.name == "cups":
        jobs = fx.wait_jobs(printer, before + 1)
        assert fx.job_meta(printer)[-1].get("copies") == str(copies), fx.job_meta(printer)[-1]
        assert jobs[-1] == payload
    else:
        jobs = fx.wait_jobs(printer, before + copies)
        assert jobs[before:] == [payload] * copies, f"{len(jobs) - before} jobs"


def test_cups_lpd_backend_stream_mode_and_copies(fx):
    printer, server, lpd_port = _start_lpd_server(fx, "sge2e_lpd_stream")
    cups = fx.cups()
    cups.add_queue("sge2e_lpd_stream_client", f"lpd://127.0.0.1:{lpd_port}/{printer}?snmp=false&contimeout=30&mode=stream")
    payload = os.urandom(512 * 1024)
    path = os.path.join(server.home, "stream.bin")
    with open(path, "wb") as f:
        f.write(payload)
    started = time.monotonic()
    cups.submit("sge2e_lpd_stream_client", path)
    jobs = fx.wait_jobs(printer, 1, timeout=90)
    print(f"    streamed job reached {printer} in {time.monotonic() - started:.1f} s")
    assert jobs[0] == payload, f"{len(jobs[0])} bytes arrived, {len(payload)} sent"
    assert "discarded" not in server.output(), server.output()

    # Copies as the CUPS lpd backend asks for them.
    cups.add_queue("sge2e_lpd_copies_client", f"lpd://127.0.0.1:{lpd_port}/{printer}?snmp=false&contimeout=30&manual_copies=off")
    small = b"copies " + os.urandom(1000)
    path = os.path.join(server.home, "copies.bin")
    with open(path, "wb") as f:
        f.write(small)
    subprocess.run(["lp", "-h", cups.socket_path, "-d", "sge2e_lpd_copies_client", "-n", "3", path],
                   capture_output=True, check=True, env=cups._env())
    try:
        _copies_arrived(fx, printer, 1, 3, small)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{server.output()}\n{cups._tail(cups.error_log, 80)}")
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"


class _Rfc:
    """A scripted RFC 1179 client, from a loopback address of its own."""

    def __init__(self, port, source="127.0.0.1", timeout=20):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.bind((source, 0))
        self.s.connect(("127.0.0.1", port))

    def step(self, data):
        self.s.sendall(data)
        return self.s.recv(1)

    def rest(self):
        out = b""
        while True:
            try:
                b = self.s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return out
            if not b:
                return out
            out += b

    def close(self, reset=False):
        if reset:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()


def test_scripted_client_never_prints_the_wrong_thing(fx):
    printer, server, lpd_port = _start_lpd_server(fx, "sge2e_lpd_script")
    control = f"Hclient\nPuser\nldfA001client\nldfA001client\nldfA001client\nUdfA001client\n".encode()

    # Unknown queues: refused or answered at once, nothing printed.
    for request, reply in ((b"\x02Nope\n", b"\x01"), (b"\x03Nope\n", b"Nope: unknown queue\n"),
                           (b"\x04Nope user\n", b"Nope: unknown queue\n"),
                           (b"\x05Nope root 1\n", b"Nope: unknown queue\n")):
        c = _Rfc(lpd_port)
        started = time.monotonic()
        c.s.sendall(request)
        assert c.rest() == reply, request
        took = time.monotonic() - started
        assert took < 10, request
        print(f"    {request!r} answered in {took:.2f} s")
        c.close()

    # Cut short at a known count, by the end of the stream or a reset: nothing prints.
    for reset in (False, True):
        c = _Rfc(lpd_port)
        assert c.step(f"\x02{printer}\n".encode()) == b"\x00"
        assert c.step(b"\x03" + b"1000 dfA001client\n") == b"\x00"
        c.s.sendall(os.urandom(100))
        if reset:
            c.close(reset=True)
        else:
            c.s.shutdown(socket.SHUT_WR)
            assert c.rest() == b"\x01"
            c.close()
    server.wait_for("its data file ended after 100 of 1000 bytes")
    wait_until(lambda: server.count("its data file ended after 100 of 1000 bytes") >= 2, 5, interval=0.1)
    assert server.count("its data file ended after 100 of 1000 bytes") == 2, server.output()

    # Three print lines: three copies; the data file without its zero byte is complete at its count.
    payload = b"three copies " + os.urandom(3000)
    c = _Rfc(lpd_port)
    assert c.step(f"\x02{printer}\n".encode()) == b"\x00"
    assert c.step(b"\x02" + f"{len(control)} cfA001client\n".encode()) == b"\x00"
    assert c.step(control + b"\x00") == b"\x00"
    assert c.step(b"\x03" + f"{len(payload)} dfA001client\n".encode()) == b"\x00"
    assert c.step(payload) == b"\x00"
    c.close()
    _copies_arrived(fx, printer, 0, 3, payload)
    assert server.count(f"Received {len(payload)} bytes") == 1, server.output()
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"


def test_lpd_jobs_count_against_their_clients_address(fx):
    printer, server, lpd_port = _start_lpd_server(fx, "sge2e_lpd_hosts")
    # One host holds more idle connections than the listener serves at once.
    idle = []
    for _ in range(40):
        try:
            idle.append(_Rfc(lpd_port, source="127.0.0.2"))
        except OSError:
            break
    time.sleep(0.5)
    payload = os.urandom(5000)
    c = _Rfc(lpd_port, source="127.0.0.3")
    assert c.step(f"\x02{printer}\n".encode()) == b"\x00"
    control = b"Hother\nPuser\nldfA001other\n"
    assert c.step(b"\x02" + f"{len(control)} cfA001other\n".encode()) == b"\x00"
    assert c.step(control + b"\x00") == b"\x00"
    assert c.step(b"\x03" + f"{len(payload)} dfA001other\n".encode()) == b"\x00"
    assert c.step(payload + b"\x00") == b"\x00"
    c.close()
    jobs = fx.wait_jobs(printer, 1)
    assert jobs[0] == payload
    assert server.count("Client connected: 127.0.0.3 -> ") == 1, server.output()
    for s in idle:
        s.close()
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"
