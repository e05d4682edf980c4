"""The LPD port of the real program: CUPS's own lpd backend prints through it (a standard
RFC 1179 client), its queue-state answers, and a job in the compact dialect, each job
arriving at the printer byte for byte."""

import os
import socket
import time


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
