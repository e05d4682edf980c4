"""The Linux program on its CUPS spooler, against a private cupsd whose queues end in the
capture backend (run with --target cups): RAW jobs arrive byte for byte as CUPS jobs, the
driver profile comes from the queue, a name that is no destination fails with a clear line,
jobs sent while the scheduler is down are held and arrive once it is back, a job cut off
mid-write is cancelled, the setup page lists the queues, the spooler choice, and
--list-printers with the queue states."""

import json
import os
import re
import subprocess
import tempfile
import time

from helpers import check_a_crash_mid_stream_prints_nothing, check_cut_off_jobs_print_nothing, wait_until

PS_MODEL = "Sample PostScript Printer"
CARD_NAMES = re.compile(r'<section class="card"><div class="badge">.*?</div><h2>(.*?)</h2>')


def _queued_job_id(server, printer, after=0):
    _, line = server.wait_for(re.compile(rf"Queued at {re.escape(printer)} as CUPS job (\d+)\.$"), after=after)
    return int(re.search(r"CUPS job (\d+)\.$", line).group(1))


def _job_file_id(fx, printer):
    return [int(re.search(r"job-(\d+)\.prn$", p).group(1)) for p in fx.target.spool.job_files(printer)]


def test_jobs_profiles_missing_printer_and_setup_page(fx):
    raw = fx.add_printer("sge2e_cups_raw_辦公室")
    ps = fx.add_printer("sge2e_cups_ps", driver=PS_MODEL)
    missing = "sge2e_cups_missing"
    # CUPS names ignore case: the configured spelling opens the queue, and the setup page
    # shows the scheduler's own spelling, as it shows the Windows queue name.
    raw_configured = raw.upper()
    raw_port, ps_port, missing_port, web_port = fx.free_ports(4)
    server = fx.start_server(fx.config(
        [(raw_configured, raw_port, "raw"), (ps, ps_port, "auto"), (missing, missing_port, "raw")], web_port))

    server.wait_for(f"[AUTO] Driver profile for {raw_configured}: Generic + EMF-compatible [Local Raw Printer]")
    server.wait_for(f"[AUTO] Driver profile for {ps}: PostScript + EMF-compatible [{PS_MODEL}]")
    server.wait_for(f"[AUTO] Driver probe failed for {missing}: OpenPrinter failed for {missing} "
                    "(using conservative RENDER default).")

    # More than one write chunk, not a multiple of it.
    payload = os.urandom(5 * 1024 * 1024 + 123)
    fx.send_raw(raw_port, payload)
    i, _ = server.wait_for(f"Sent {len(payload)} bytes to printer: {raw_configured}")
    job_id = _queued_job_id(server, raw_configured, after=i)
    jobs = fx.wait_jobs(raw, 1)
    assert len(jobs) == 1 and jobs[0] == payload, f"{[len(j) for j in jobs]} bytes arrived, {len(payload)} sent"
    assert _job_file_id(fx, raw) == [job_id], (_job_file_id(fx, raw), job_id)

    # PostScript on an automatic printer with a PostScript PPD goes raw: no filter touches it.
    ps_job = b"%!PS-Adobe-3.0\n%%Title: cups e2e\n" + os.urandom(32 * 1024) + b"\nshowpage\n%%EOF\n"
    fx.send_raw(ps_port, ps_job)
    i, _ = server.wait_for(f"Received {len(ps_job)} bytes (PostScript) for printer {ps} in AUTO->raw mode.", after=i)
    server.wait_for(f"AUTO selected raw mode for {ps} (PostScript).", after=i)
    server.wait_for(f"Sent {len(ps_job)} bytes to printer: {ps}", after=i)
    assert fx.wait_jobs(ps, 1) == [ps_job], "the PostScript job was changed on its way"

    fx.send_raw(missing_port, b"hello\n")
    server.wait_for(f"OpenPrinter failed for {missing}: The printer or class does not exist.", after=i)

    status, _, body = fx.get(web_port, "/")
    assert status == 200, status
    assert CARD_NAMES.findall(body.decode("utf-8")) == [raw, ps, missing]
    status, _, body = fx.get(web_port, "/api/printers")
    assert status == 200, status
    assert json.loads(body) == {"printers": [{"name": n} for n in (raw_configured, ps, missing)]}, body

    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"
    assert fx.jobs(raw) == [payload] and fx.jobs(ps) == [ps_job], "a job arrived twice or late"


def test_jobs_sent_while_the_scheduler_is_down_are_held_and_all_arrive(fx):
    printer = fx.add_printer("sge2e_cups_down")
    port, web_port = fx.free_ports(2)
    cups = fx.target.spool
    cups.stop()
    held = [f"job {i} while CUPS is down\n".encode() + os.urandom(2000) for i in range(5)]
    try:
        # Started while the scheduler is down: the probe fails, the server still starts.
        server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
        server.wait_for(f"[AUTO] Driver probe failed for {printer}: OpenPrinter failed for {printer} "
                        "(using conservative RENDER default).")
        for i, job in enumerate(held):
            fx.send_raw(port, job)
            # One at a time, so their order is the order they were sent in.
            server.wait_for(f"({i + 1} of 64 jobs held).")
        _, line = server.wait_for(f"Holding the job for {printer} ({len(held[0])} bytes): the spooler cannot be "
                                  f"reached (Cannot connect to the CUPS scheduler at {cups.socket_path}: ")
        print(f"    stopped scheduler: {line}")
        status, _, body = fx.get(web_port, "/")
        assert status == 200 and CARD_NAMES.findall(body.decode("utf-8")) == [printer], status
        time.sleep(2)  # a retry or two while it is still down
        assert fx.jobs(printer) == []
    finally:
        cups.start()
    assert server.proc.poll() is None, "the server ended while the scheduler was down"
    assert fx.wait_jobs(printer, len(held)) == held
    assert server.count(f"The held job for {printer} reached the spooler after") == len(held)
    assert server.count("OpenPrinter failed for") == 1, server.output()  # the probe's only
    payload = b"job after CUPS is back\n" + os.urandom(4096)
    fx.send_raw(port, payload)
    assert fx.wait_jobs(printer, len(held) + 1) == held + [payload]
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"


def test_a_stop_discards_held_jobs_with_a_line(fx):
    printer = fx.add_printer("sge2e_cups_down_stop")
    port, web_port = fx.free_ports(2)
    cups = fx.target.spool
    cups.stop()
    try:
        server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
        fx.send_raw(port, b"held until the stop\n")
        server.wait_for("(1 of 64 jobs held).")
        code, out = server.stop()
    finally:
        cups.start()
    assert code == 0, f"exit code {code}\n{out}"
    assert f"The held job for {printer} (20 bytes) was discarded: the server stopped." in out, out
    assert fx.jobs(printer) == []


def test_spooler_choice_from_config_and_environment(fx):
    printer = fx.add_printer("sge2e_cups_choice")
    port, web_port = fx.free_ports(2)
    profile = f"[AUTO] Driver profile for {printer}: Generic + EMF-compatible [Local Raw Printer]"

    # The configuration alone chooses CUPS.
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port, spooler="cups"),
                             env_changes={"SPOOLGATE_SPOOLER": None})
    server.wait_for(profile)
    assert server.stop()[0] == 0

    # The environment overrides the configuration.
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port, spooler="directory"))
    server.wait_for(profile)
    assert server.stop()[0] == 0

    # An unknown choice fails every job with a line that names it; nothing is printed.
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port),
                             env_changes={"SPOOLGATE_SPOOLER": "cpus"})
    fx.send_raw(port, b"lost?\n")
    server.wait_for(f'OpenPrinter failed for {printer}: Unknown spooler "cpus" (SPOOLGATE_SPOOLER or "spooler" in '
                    'config.json): use "cups" or "directory".')
    assert server.stop()[0] == 0
    assert fx.jobs(printer) == []


def test_a_job_the_scheduler_cuts_off_is_cancelled_not_printed(fx):
    # This scheduler refuses request bodies above 1 MiB, so it ends the document mid-write.
    cups = fx.private_cups("MaxRequestSize 1m\n")
    printer = "sge2e_cups_limit"
    cups.add_printer(printer)
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port),
                             env_changes={"CUPS_SERVER": cups.socket_path})
    big = os.urandom(8 * 1024 * 1024)
    try:
        fx.send_raw(port, big)
    except OSError:
        pass  # the job streams to the scheduler: its failed write ends the connection at once
    _, line = server.wait_for(f"WritePrinter failed or incomplete for {printer}: ")
    print(f"    cut off: {line}")
    assert server.count("Sent ") == 0 and server.count("Queued at ") == 0, server.output()

    # The scheduler records the cut-off job as cancelled; the next job prints alone.
    small = b"small job\n"
    fx.send_raw(port, small)
    i, _ = server.wait_for(f"Sent {len(small)} bytes to printer: {printer}")
    job_id = _queued_job_id(server, printer, after=i)
    wait_until(lambda: cups.job_files(printer), 30)
    files = cups.job_files(printer)
    assert len(files) == 1 and files[0].endswith(f"job-{job_id}.prn"), files
    with open(files[0], "rb") as f:
        assert f.read() == small
    with open(cups.error_log, errors="replace") as f:
        cancelled = set(int(n) for n in re.findall(r"\[Job (\d+)\] Canceled by", f.read()))
    assert len(cancelled) == 1 and job_id not in cancelled, (cancelled, job_id)
    assert server.stop()[0] == 0


def test_jobs_cut_off_mid_stream_are_cancelled(fx):
    printer = fx.add_printer("sge2e_cups_cut")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
    check_cut_off_jobs_print_nothing(fx, printer, server, port)
    # Both reached the scheduler as jobs of their own, and it cancelled both.
    with open(fx.target.spool.error_log, errors="replace") as f:
        cancelled = set(re.findall(r"\[Job (\d+)\] Canceled by", f.read()))
    assert len(cancelled) >= 2, cancelled


def test_a_crash_mid_stream_prints_nothing(fx):
    # A scheduler that gives up on a job's missing documents after a second: the job of the
    # killed program ends without printing.
    cups = fx.private_cups("MultipleOperationTimeout 1\n")
    printer = "sge2e_cups_crash"
    cups.add_printer(printer)
    port, web_port = fx.free_ports(2)
    check_a_crash_mid_stream_prints_nothing(fx, printer, fx.config([(printer, port, "raw")], web_port),
                                            lambda: cups.job_files(printer), {"CUPS_SERVER": cups.socket_path})
    with open(cups.error_log, errors="replace") as f:
        print("    scheduler on the killed job: " + " | ".join(
            l.strip() for l in f if "[Job 1]" in l and ("Cancel" in l or "Abort" in l or "stop" in l.lower()))[:300])


def test_list_printers_shows_profiles_and_queue_states(fx):
    ready = fx.add_printer("sge2e_cups_list_a")
    paused = fx.add_printer("sge2e_cups_list_b", driver=PS_MODEL)
    cups = fx.target.spool
    for tool in (["cupsdisable", paused], ["cupsreject", "-r", "toner low", paused]):
        r = subprocess.run([tool[0], "-h", cups.socket_path] + tool[1:], capture_output=True, text=True,
                           env=cups._env())
        assert r.returncode == 0, r.stderr
    home = tempfile.mkdtemp(prefix="home-", dir=fx.target.root)  # no config.json: the environment chooses
    env = dict(os.environ, **fx.target.env(), SPOOLGATE_HOME=home)

    def listing(**changes):
        r = subprocess.run([fx.target.exe, "--list-printers"], capture_output=True, text=True,
                           env=dict(env, **changes), timeout=60)
        return r.returncode, r.stdout.splitlines()

    code, lines = listing()
    assert code == 0, (code, lines)
    mine = [l for l in lines if l.startswith("sge2e_cups_list_")]
    assert mine == [
        f"{ready}: Generic + EMF-compatible [Local Raw Printer]; port capture; idle",
        f"{paused}: PostScript + EMF-compatible [{PS_MODEL}]; port capture; stopped (paused): toner low; "
        "not accepting jobs",
    ], lines

    failed = ['The spooler did not list its printers (is the CUPS scheduler running? Is the spooler named by '
              'SPOOLGATE_SPOOLER or "spooler" in config.json "cups" or "directory"?).']
    assert listing(SPOOLGATE_SPOOLER="cpus") == (1, failed)
    cups.stop()
    try:
        assert listing() == (1, failed)
    finally:
        cups.start()
