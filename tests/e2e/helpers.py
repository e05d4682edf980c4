"""What the end-to-end tests, the benchmarks and the scripts share: ports of this process's
own (ports.py), bounded waiting, child processes started and ended by their pid, and the
checks of rendered pages (where the ink lies, what reached the spool folder).

Benchmarks and scripts outside tests/e2e put this folder on sys.path and import from here."""

import os
import signal
import subprocess
import time

from ports import free_ports  # noqa: F401  (ports private to this process; see ports.py)


class WaitTimeout(AssertionError, RuntimeError):
    """wait_until ran out of time: a failed check for a test, an error for a benchmark."""


def wait_until(predicate, timeout, what=None, interval=0.05):
    """Calls predicate() every `interval` seconds until it returns a true value, which is
    returned. After `timeout` seconds: raises WaitTimeout naming `what` (a text, or a
    function that makes it then, to show the state at that moment); with no `what`, returns
    the last (false) answer, for a caller that asserts afterwards."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            if what is None:
                return value
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def file_text(path):
    """The file's text so far ("" while it does not exist): for waiting on a log file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start_process(cmd, log_path, **kw):
    """A child with stdin from /dev/null and stdout and stderr appended to log_path."""
    with open(log_path, "ab") as out:
        return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)


def end_process(proc, grace=5.0):
    """Ends one child we started, by its pid: SIGTERM, then SIGKILL after `grace` seconds.
    Returns its exit code."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        os.kill(proc.pid, signal.SIGTERM)
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        return proc.wait(grace)
    except ProcessLookupError:
        return proc.wait(grace)


def run_unit_test(fx, program, gtest_filter, extra_env=None, timeout=300):
    """Runs one unit test of the build beside the program (a Windows .exe through
    scripts/wine-run) with the target's environment, and checks that it passed and was not
    skipped; returns its standard output. Skips the calling test where it is not built."""
    path = os.path.join(os.path.dirname(fx.target.exe), program)
    if not os.path.isfile(path):
        fx.skip(f"{program} is not built beside the program")
    env = dict(os.environ)
    env.update(fx.target.env())
    env.update(extra_env or {})
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    cmd = [os.path.join(repo, "scripts", "wine-run"), path] if program.endswith(".exe") else [path]
    r = subprocess.run(cmd + [f"--gtest_filter={gtest_filter}"], capture_output=True, text=True, env=env,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout and "SKIPPED" not in r.stdout, \
        r.stdout + r.stderr
    return r.stdout


def native_only(fn):
    """Marks a test function to run on the Linux program only (see run_e2e.load_tests)."""
    fn.targets = ("native",)
    return fn


def wine_only(fn):
    """Marks a test function to run on the Windows program under Wine only."""
    fn.targets = ("wine",)
    return fn


# ---------------------------------------------------------------------------------------
# Rendered jobs: the program under test, its print API, and what its pages show. Pages are
# ps_check.Page objects (72 dpi, one pixel per point, origin at the paper's top left).


def render_server(fx, printers):
    """Starts the program with printers [(queue, mode)] and a web port; returns
    (server, {queue: raw port}, web port)."""
    ports = fx.free_ports(len(printers) + 1)
    for name, _ in printers:
        fx.add_printer(name)
    config = fx.config([(n, p, m) for (n, m), p in zip(printers, ports)], ports[-1])
    server = fx.start_server(config)
    return server, {n: p for (n, _), p in zip(printers, ports)}, ports[-1]


def post_print(fx, port, query, body):
    """POST /api/print?query with the body; returns (status, answer text)."""
    head = (f"POST /api/print?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    status, _, answer = fx.http(port, head + body, timeout=120)
    return status, answer.decode("utf-8", "replace")


def red_blue(x, y):
    """Pixel of the test picture: a blue top-left 300 x 300 square, red elsewhere."""
    return (0, 0, 255) if x < 300 and y < 300 else (255, 0, 0)


def check_placed(page, width_pt, what, height_pt=None, top=(30, 45), centre_slack=3):
    """The page's ink is one picture `width_pt` (and `height_pt`) wide within 2 %, centred
    across the page within `centre_slack` pt, its top edge within `top` (pt from the paper's
    top edge); returns its box (left, top, right, bottom)."""
    box = page.ink_box()
    assert box is not None, f"{what}: blank page"
    w, h = box[2] - box[0], box[3] - box[1]
    assert abs(w - width_pt) <= max(2, width_pt * 0.02), f"{what}: {w} pt wide, expected {width_pt}: {box}"
    if height_pt is not None:
        assert abs(h - height_pt) <= max(2, height_pt * 0.02), f"{what}: {h} pt high, expected {height_pt}: {box}"
    centre = (box[0] + box[2]) / 2
    assert abs(centre - page.width / 2) <= centre_slack, f"{what}: not centred ({centre} of {page.width}): {box}"
    assert top[0] <= box[1] <= top[1], f"{what}: not at the top ({top[0]}-{top[1]} pt): {box}"
    return box


def ink_in(page, area, threshold=200):
    """Whether any pixel in area (left, top, right, bottom) is darker than `threshold` in
    some channel."""
    l, t, r, b = area
    return any(min(page.px(x, y)) < threshold for y in range(t, b) for x in range(l, r))


def spool_files(fx, printer, *extensions):
    """Paths of the finished files with one of these extensions in the printer's folder of
    the directory spooler, in name order (a partial file starts with a dot)."""
    folder = os.path.join(fx.target.spool.root, printer)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.endswith(tuple(extensions)) and not n.startswith("."))


def wait_spool_files(fx, printer, count, extension, timeout=60):
    """The contents of the printer's finished `extension` files once there are `count`."""
    wait_until(lambda: len(spool_files(fx, printer, extension)) >= count, timeout,
               f"{count} {extension} job(s) at {printer}")
    out = []
    for path in spool_files(fx, printer, extension):
        with open(path, "rb") as f:
            out.append(f.read())
    return out


# ---------------------------------------------------------------------------------------
# RAW jobs cut off after megabytes of them went to the spooler.

def check_cut_off_jobs_print_nothing(fx, printer, server, port):
    """A job one byte over the 256 MiB limit and one still arriving when a stop outlasts its
    grace: each goes to the spooler as it arrives and is cancelled there (under Wine, whose
    spooler would print a document it was asked to abort, both are held whole instead);
    nothing of either prints and neither leaves an archive copy. Ends with the server stopped."""
    import socket

    archive_before = set(fx.archive_files())
    chunk = os.urandom(1 << 20)
    with fx.connect(port) as client:
        try:
            for _ in range(256):
                client.sendall(chunk)
            client.sendall(b"x")
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close as soon as the limit is passed
        i, _ = server.wait_for("Job from 127.0.0.1 exceeded the 256 MiB limit and was discarded.", timeout=120)

    with fx.connect(port) as client:
        client.sendall(chunk * 4)
        time.sleep(1)  # all of it received and written on: the job waits for more
        server.request_stop()
        server.wait_for("Job from 127.0.0.1 was discarded: the server stopped before the job was complete "
                        "(4194304 bytes received).", timeout=60, after=i)
        code = server.wait_exit()
    out = server.output()
    assert code == 0, out
    assert "Sent " not in out and "archived" not in out, out
    time.sleep(3)  # a document the spooler ended anyway would reach the queue by now
    assert fx.jobs(printer) == [], f"{len(fx.jobs(printer))} cut-off job(s) printed"
    assert set(fx.archive_files()) == archive_before, sorted(set(fx.archive_files()) - archive_before)


def check_a_crash_mid_stream_prints_nothing(fx, printer, config, jobs, env_changes=None):
    """The program killed while a job streams to its spooler: what it had written never
    prints, and a new program's first job prints alone. `jobs()` lists what the queue printed."""
    port = config["printers"][0]["port"]
    server = fx.start_server(config, env_changes=env_changes)
    with fx.connect(port) as client:
        client.sendall(os.urandom(4 << 20))
        time.sleep(1)  # all of it written on: the job waits for more
        os.kill(server.proc.pid, signal.SIGKILL)
        server.wait_exit()
    time.sleep(4)  # a document the spooler finished anyway would reach the queue by now
    assert jobs() == [], f"{len(jobs())} job(s) of the killed program printed"

    server = fx.start_server(config, env_changes=env_changes)
    job = b"after the crash\n"
    fx.send_raw(port, job)
    server.wait_for(f"Sent {len(job)} bytes to printer: {printer}")
    wait_until(lambda: jobs(), 30, "the job after the crash")
    time.sleep(1)
    printed = jobs()
    assert len(printed) == 1, f"{len(printed)} jobs printed"
    with open(printed[0], "rb") as f:
        assert f.read() == job
    assert server.stop()[0] == 0
