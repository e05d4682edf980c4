"""The job table of the real program: a raw job and an LPD job (RFC 1179 receive-job), read
back from /api/jobs as completed, on the setup page, and refused a late cancel."""

import json
import os
import socket
from urllib.parse import quote

from helpers import wait_until


def _ack(s):
    got = s.recv(1)
    assert got == b"\x00", f"LPD refused: {got!r}"


def _send_lpd_job(port, queue, data):
    control = b"Hlocalhost\nPtester\nldfA001localhost\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\x02" + queue.encode() + b"\n")
        _ack(s)
        s.sendall(b"\x02%d cfA001localhost\n" % len(control))
        _ack(s)
        s.sendall(control + b"\x00")
        _ack(s)
        s.sendall(b"\x03%d dfA001localhost\n" % len(data))
        _ack(s)
        s.sendall(data + b"\x00")
        _ack(s)


def test_raw_and_lpd_jobs_are_listed_as_completed(fx):
    printer = fx.add_printer("Office Laser")
    raw_port, web_port, lpd_port = fx.free_ports(3)
    server = fx.start_server(fx.config([(printer, raw_port, "raw")], web_port, enable_lpd=True, lpd_port=lpd_port))
    server.wait_for(f"The LPD listener is active on port {lpd_port}.")

    raw_job = b"%!PS-Adobe-3.0\n" + os.urandom(300 * 1024)
    fx.send_raw(raw_port, raw_job)
    fx.wait_jobs(printer, 1)
    lpd_job = b"\x1b%-12345X@PJL\r\n" + os.urandom(100 * 1024)
    _send_lpd_job(lpd_port, printer, lpd_job)
    fx.wait_jobs(printer, 2)

    def completed():
        status, headers, body = fx.get(web_port, "/api/jobs")
        assert status == 200, (status, body[:300])
        assert headers.get("content-type", "").startswith("application/json"), headers
        jobs = json.loads(body)["jobs"]
        return jobs if len(jobs) == 2 and all(j["state"] == "completed" for j in jobs) else None

    jobs = wait_until(completed, 10, lambda: fx.get(web_port, "/api/jobs")[2][:600])
    lpd, raw = jobs  # newest first
    assert raw["id"] < lpd["id"], jobs
    for job, size in ((raw, len(raw_job)), (lpd, len(lpd_job))):
        assert job["printer"] == printer, job
        assert job["client"] == "127.0.0.1", job
        assert job["size"] == size, job
        assert job["created"] <= job["processing"] <= job["completed"], job
        assert job["completed"].endswith("Z"), job
    assert raw["type"] == "PostScript", raw
    assert lpd["type"], lpd

    status, _, body = fx.get(web_port, "/api/jobs?printer=" + quote("office laser"))
    assert status == 200 and len(json.loads(body)["jobs"]) == 2, body
    status, _, body = fx.get(web_port, "/api/jobs?printer=Nobody")
    assert status == 200 and json.loads(body) == {"jobs": []}, body

    # Both reached the spooler: too late to cancel, even from this machine.
    cancel = (f"POST /api/jobs/{raw['id']}/cancel HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n").encode()
    status, _, body = fx.http(web_port, cancel)
    assert status == 409, (status, body)

    status, _, body = fx.get(web_port, "/")
    page = body.decode("utf-8")
    assert status == 200, page[:300]
    assert "<p><strong>Recent jobs</strong></p>" in page, page
    assert page.count('<span class="state">Completed</span>') == 2, page
    assert f"#{lpd['id']} " in page and f"#{raw['id']} " in page, page

    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"
