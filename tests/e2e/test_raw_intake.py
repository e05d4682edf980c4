"""RAW port intake through the real program: jobs reach the printer queue byte for byte,
the diagnostic archive copy, empty connections, automatic mode for PostScript, stopping
with a job still arriving, jobs cut off while they stream to the spooler, and a
configuration with a port used twice."""

import datetime
import os
import re
import signal
import socket
import subprocess

from helpers import check_a_crash_mid_stream_prints_nothing, check_cut_off_jobs_print_nothing, native_only

PS_DRIVER = "Sample PostScript Driver"


def _archive_line(server, printer, port, size, after=0):
    pattern = re.compile(r"Received job archived for diagnosis: (.+) \((\d+) of (\d+) bytes\)\.$")
    i, line = server.wait_for(pattern, after=after)
    path, written, total = pattern.search(line).groups()
    assert (int(written), int(total)) == (size, size), line
    return i, path


def test_jobs_arrive_whole_and_are_archived(fx):
    raw = fx.add_printer("sge2e_raw")
    auto = fx.add_printer("sge2e_auto", driver=PS_DRIVER, emf=1)
    raw_port, auto_port, web_port = fx.free_ports(3)
    archive_before = set(fx.archive_files())
    server = fx.start_server(fx.config([(raw, raw_port, "raw"), (auto, auto_port, "auto")], web_port))

    _, profile_line = server.wait_for(f"[AUTO] Driver profile for {auto}: ")
    profile = profile_line.split(f"Driver profile for {auto}: ", 1)[1]
    print(f"    driver profile of {auto} on {fx.name}: {profile!r}")
    if fx.name == "native":
        assert profile == f"PostScript + EMF-compatible [{PS_DRIVER}]", profile_line
    assert server.count("Driver probe failed") == 0, server.output()

    # An empty connection: logged, and nothing reaches the printer or the archive.
    with fx.connect(raw_port):
        pass
    i, _ = server.wait_for(f"Client connected: 127.0.0.1 -> {raw}:{raw_port}")
    server.wait_for("Connection closed with no data from 127.0.0.1.", after=i)

    payload = os.urandom(1024 * 1024)
    fx.send_raw(raw_port, payload)
    i, archived = _archive_line(server, raw, raw_port, len(payload), after=i)
    server.wait_for(f"Received {len(payload)} bytes (", after=i)
    _, mode_line = server.wait_for(f"for printer {raw} in RAW mode.", after=i)
    server.wait_for(f"Sent {len(payload)} bytes to printer: {raw}", after=i)
    jobs = fx.wait_jobs(raw, 1)
    # One job only: the empty connection before it left none.
    assert len(jobs) == 1, f"{len(jobs)} jobs at {raw}"
    assert jobs[0] == payload, f"job differs: {len(jobs[0])} bytes arrived, {len(payload)} sent"

    # The archive copy: TEMP\Spoolgate_jobs\job_<date>_<time>_<seq>_<printer>_<port>.prn
    sep = "\\" if fx.name == "wine" else "/"
    folder, name = archived.rsplit(sep, 1)
    assert folder == fx.target.archive_dir_for_program, (folder, fx.target.archive_dir_for_program)
    m = re.fullmatch(rf"job_(\d{{8}}_\d{{6}})_(\d{{3}})_{raw}_{raw_port}\.prn", name)
    assert m, name
    stamp = datetime.datetime.strptime(m.group(1), "%Y%m%d_%H%M%S")
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 300, f"local time stamp {stamp} in {name}"
    assert set(fx.archive_files()) - archive_before == {name}, sorted(set(fx.archive_files()) - archive_before)
    assert fx.read_archive(name) == payload, "archive copy differs from the job"

    # PostScript on an automatic printer goes raw, unchanged.
    ps = b"%!PS-Adobe-3.0\n%%Title: e2e\n" + os.urandom(64 * 1024) + b"\nshowpage\n%%EOF\n"
    fx.send_raw(auto_port, ps)
    i, _ = server.wait_for(f"Received {len(ps)} bytes (PostScript) for printer {auto} in AUTO->raw mode.", after=i)
    server.wait_for(f"AUTO selected raw mode for {auto} (PostScript).", after=i)
    ps_jobs = fx.wait_jobs(auto, 1)
    assert ps_jobs == [ps], f"PostScript job differs ({[len(j) for j in ps_jobs]} bytes arrived, {len(ps)} sent)"

    code, out = server.stop(signal_number=signal.SIGINT)
    assert code == 0, f"exit code {code}"
    assert out.splitlines()[-1].endswith("Server stopped."), out
    # Every line on standard output is also in the log file.
    with open(server.log_file, "rb") as f:
        logged = f.read().decode("utf-8")
    missing = [l for l in out.splitlines() if l not in logged]
    assert not missing, f"lines missing from {server.log_file}: {missing}"


def test_stop_waits_for_a_job_still_arriving(fx):
    printer = fx.add_printer("sge2e_stop")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))

    payload = os.urandom(768 * 1024)
    half = len(payload) // 2
    with fx.connect(port) as client:
        client.sendall(payload[:half])
        server.wait_for(f"Client connected: 127.0.0.1 -> {printer}:{port}")
        server.request_stop()
        i, _ = server.wait_for("Waiting for 1 active job(s) to finish before stopping.")
        # The listener is already closed, the worker still receives.
        try:
            fx.connect(port, timeout=5).close()
            raise AssertionError("the RAW port still accepts connections while stopping")
        except ConnectionRefusedError:
            pass
        assert server.proc.poll() is None, "the program ended with a job still arriving"
        assert server.count("Server stopped.") == 0, server.output()
        client.sendall(payload[half:])
        client.shutdown(socket.SHUT_WR)
        code = server.wait_exit()
    out = server.output().splitlines()
    assert code == 0, f"exit code {code}\n" + "\n".join(out)
    sent = next(n for n, l in enumerate(out) if f"Sent {len(payload)} bytes to printer: {printer}" in l)
    stopped = next(n for n, l in enumerate(out) if l.endswith("Server stopped."))
    assert i < sent < stopped, "\n".join(out)
    jobs = fx.wait_jobs(printer, 1)
    assert len(jobs) == 1 and jobs[0] == payload, f"job differs: {[len(j) for j in jobs]} bytes, {len(payload)} sent"


def test_jobs_cut_off_mid_stream_print_nothing(fx):
    printer = fx.add_printer("sge2e_cut")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
    check_cut_off_jobs_print_nothing(fx, printer, server, port)


@native_only
def test_a_crash_mid_stream_prints_nothing(fx):
    printer = fx.add_printer("sge2e_crash")
    port, web_port = fx.free_ports(2)
    check_a_crash_mid_stream_prints_nothing(fx, printer, fx.config([(printer, port, "raw")], web_port),
                                            lambda: fx.target.spool.job_files(printer))
    folder = os.path.join(fx.target.spool.root, printer)
    assert [n for n in os.listdir(folder) if n.startswith(".")] == [], "the killed program's partial file stayed"


@native_only
def test_a_full_disk_mid_stream_prints_nothing(fx):
    # The printer's folder on a disk of its own that fills while the job streams to it.
    printer = fx.add_printer("sge2e_full")
    folder = os.path.join(fx.target.spool.root, printer)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", folder], capture_output=True).returncode:
        fx.skip("mounting a small disk needs root")
    try:
        port, web_port = fx.free_ports(2)
        server = fx.start_server(fx.config([(printer, port, "raw")], web_port))
        try:
            fx.send_raw(port, os.urandom(8 * 1024 * 1024))
        except OSError:
            pass  # the server ends the connection when its write fails
        i, line = server.wait_for(f"WritePrinter failed or incomplete for {printer}: ")
        assert "No space left on device" in line, line
        assert server.count("Sent ") == 0 and server.count("archived") == 0, server.output()
        assert os.listdir(folder) == [], os.listdir(folder)
        # The space is free again: the next job prints whole.
        job = os.urandom(1024 * 1024)
        fx.send_raw(port, job)
        server.wait_for(f"Sent {len(job)} bytes to printer: {printer}", after=i)
        assert fx.jobs(printer) == [job]
        assert server.stop()[0] == 0
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True)


def test_duplicate_ports_refuse_to_start(fx):
    a = fx.add_printer("sge2e_dup_a")
    b = fx.add_printer("sge2e_dup_b")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(a, port, "raw"), (b, port, "raw")], web_port), wait=False)
    code = server.wait_exit()
    out = server.output()
    assert code != 0, f"exit code 0 with duplicate ports:\n{out}"
    assert "Duplicate RAW ports found in configuration." in out, out
    assert "Server started." not in out and "Listening on RAW" not in out, out
