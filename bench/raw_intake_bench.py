#!/usr/bin/env python3
"""RAW intake throughput and peak memory of the native program, side by side in one run with
p910nd and a plain socat TCP-to-file copy (the loopback + file-write limit of this machine).

    bench/raw_intake_bench.py [--exe build/bench-release/spoolgate] [--reps 5] [--dir /dev/shm]

Scenarios: (a) one 256 MiB job, (b) 16 parallel 16 MiB jobs, each on the program warm (one
process for all runs) and fresh (a new process per run, started before the clock starts),
p910nd and socat; then once each, the program and socat only, (c) 8 x 100 MiB and
(d) 16 x 256 MiB at once: every job checked byte for byte, rejections counted, peak RSS.
The sender is the same for all receivers: sendfile() from a pre-generated random file in the work folder. A job's time
runs from just before connect until its bytes are completely in the receiver's output file
(for the program: the .prn renamed into its printer folder with the full size). Receivers run
in a rotating order within each repetition; the median over repetitions is reported.

Run by hand on an idle machine, never in CI. Traffic stays on 127.0.0.1; every child is
ended by its pid. p910nd listens on 9100+n only, so one of 9100..9102 must be free (two for
both scenarios); it runs in a private mount namespace so its lock file stays out of /run.
"""

import argparse
import ctypes
import filecmp
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from helpers import end_process, file_text, free_ports, start_process, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MiB = 1024 * 1024
BIG = 256 * MiB
SMALL = 16 * MiB
PARALLEL = 16
POLL = 0.0005
children = []  # Popen objects of our children
daemons = []  # detached processes we started (class Daemon)


def start(cmd, log, **kw):
    p = start_process(cmd, log, **kw)
    children.append(p)
    return p


def end(p, grace=5.0):
    """Ends one child we started, by its pid."""
    end_process(p, grace)
    if p in children:
        children.remove(p)


def port_free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def listening(port):
    """Whether something listens on 127.0.0.1:port, without connecting (a connection would be a job)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1] in (want, f"00000000:{port:04X}") and parts[3] == "0A":
                return True
    return False


# Source address of the i-th parallel sender: all 127.0.0.1 (one client), or 127.0.0.(1+i)
# with --many-clients (one client per job, as an office of PCs; a server may bound what one
# address holds at once).
MANY_CLIENTS = False


def send(port, path, starts, errors, i, barrier=None):
    if barrier:
        barrier.wait()
    starts[i] = time.perf_counter()
    source = (f"127.0.0.{1 + i}", 0) if MANY_CLIENTS else None
    try:
        with socket.create_connection(("127.0.0.1", port), source_address=source) as s, open(path, "rb") as f:
            s.sendfile(f)
    except OSError as e:
        errors[i] = e


def run_jobs(ports, path, complete, timeout=120):
    """Sends one copy of path to each port in the list, in parallel; returns seconds from the
    first connect until complete() is true, or None when a sender failed (the receiver reset
    the connection: p910nd does under 16 parallel connections, see bench/README.md)."""
    count = len(ports)
    starts, errors = [None] * count, [None] * count
    barrier = threading.Barrier(count) if count > 1 else None
    threads = [threading.Thread(target=send, args=(ports[i], path, starts, errors, i, barrier)) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    given_up = None
    while not complete():
        if any(errors) and not any(t.is_alive() for t in threads):
            given_up = given_up or time.monotonic() + 2.0  # let the others' bytes land
            if time.monotonic() > given_up:
                return None
        if time.monotonic() > deadline:
            raise RuntimeError(f"jobs on ports {sorted(set(ports))} did not complete in {timeout} s")
        time.sleep(POLL)
    done = time.perf_counter()
    for t in threads:
        t.join()
    return done - min(starts)


def size_of(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return -1


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def clear_empty_dir(d):
    for n in os.listdir(d):
        os.remove(os.path.join(d, n))


# ---------------------------------------------------------------------------------------
# Receivers. Each has prepare(scenario) -> (port, complete, outputs) and finish().


class Socat:
    name = "socat"

    def __init__(self, work, ports):
        self.dir = os.path.join(work, "socat")
        os.makedirs(self.dir)
        self.ports = ports
        self.procs = []
        self.log = os.path.join(work, "socat.log")

    def prepare(self, size, count):
        # One single-connection socat per job: TCP-LISTEN straight into its own file.
        clear_empty_dir(self.dir)
        outs = [os.path.join(self.dir, f"out{i}") for i in range(count)]
        self.procs = [start(["socat", "-u", f"TCP-LISTEN:{p},bind=127.0.0.1,reuseaddr", f"CREATE:{o}"], self.log)
                      for p, o in zip(self.ports[:count], outs)]
        for p in self.ports[:count]:
            wait_until(lambda: listening(p), 10, f"socat on {p}", interval=POLL)
        return self.ports[:count], lambda: all(size_of(o) == size for o in outs), outs

    def finish(self):
        for p in self.procs:
            p.wait(30)
            children.remove(p)
        self.procs = []


class Daemon:
    """A process we started that detached itself: known and ended by its pid alone."""

    def __init__(self, pid):
        self.pid = pid
        daemons.append(self)

    def alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def end(self, grace=5.0):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                return
            deadline = time.monotonic() + grace
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.02)
            if not self.alive():
                break
        try:
            os.waitpid(self.pid, os.WNOHANG)  # ours to reap: the bench is a child subreaper
        except ChildProcessError:
            pass


class P910nd:
    name = "p910nd"

    def __init__(self, work, n_big, n_small):
        self.dir = os.path.join(work, "p910nd")
        os.makedirs(self.dir)
        self.log = os.path.join(work, "p910nd.log")
        self.big_port = 9100 + n_big
        self.small_port = 9100 + n_small
        # (a) straight into a regular file (p910nd overwrites from offset 0, so truncate per job).
        self.big_out = os.path.join(self.dir, "big.out")
        open(self.big_out, "wb").close()
        self.big = self._daemon(n_big, self.big_out)
        # (b) p910nd takes one connection at a time and reopens its device for each, so the
        # 16 jobs go through a FIFO that a cat (holding the FIFO open both ways, never seeing
        # EOF) appends to one file.
        self.fifo = os.path.join(self.dir, "lp.fifo")
        os.mkfifo(self.fifo)
        self.small_out = os.path.join(self.dir, "small.out")
        open(self.small_out, "wb").close()
        drain_log = os.path.join(work, "drain.log")
        self.drain = start(["sh", "-c", 'exec cat 0<>"$1" >>"$2"', "drain", self.fifo, self.small_out], drain_log)
        self.small = self._daemon(n_small, self.fifo)
        for port in (self.big_port, self.small_port):
            wait_until(lambda: listening(port), 10, f"p910nd on {port}", interval=POLL)

    def _daemon(self, n, device):
        # Without -d p910nd is a quiet daemon (-d logs every 8 KiB block to stdout, which
        # would slow it down). It runs in a private mount namespace whose /run is a tmpfs, so
        # its lock and pid files stay out of the real /run; the pid comes from its pid file.
        script = ('mount -t tmpfs none /run && mkdir -p /run/lock/p910nd && '
                  'p910nd -i 127.0.0.1 -f "$1" "$2" || exit 1; '
                  'for i in $(seq 50); do [ -s /run/p910"$2"d.pid ] && exec cat /run/p910"$2"d.pid; sleep 0.1; done; '
                  'exit 1')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "p910nd", device,
                            str(n)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError(f"p910nd did not start: {r.stderr.strip()}")
        return Daemon(int(r.stdout.strip()))

    def prepare(self, size, count):
        if count == 1:
            os.truncate(self.big_out, 0)
            return [self.big_port], lambda: size_of(self.big_out) == size, [self.big_out]
        # After a failed run late bytes may still drain in: wait for the file to settle.
        last = -1
        while size_of(self.small_out) != last:
            last = size_of(self.small_out)
            time.sleep(0.3)
        os.truncate(self.small_out, 0)
        return [self.small_port] * count, lambda: size_of(self.small_out) == size * count, []

    def finish(self):
        pass

    def pids(self):
        return [self.big.pid, self.small.pid]

    def close(self):
        self.big.end()
        self.small.end()
        end(self.drain)


class Spoolgate:
    name = "spoolgate"

    def __init__(self, work, exe, port, web_port, tag=""):
        self.exe = os.path.abspath(exe)
        self.home = os.path.join(work, "home" + tag)
        self.spool = os.path.join(work, "spool" + tag)
        self.temp = os.path.join(work, "temp" + tag)  # archive copies: same filesystem as the .prn files
        self.printer = os.path.join(self.spool, "bench")
        self.archive = os.path.join(self.temp, "Spoolgate_jobs")
        for d in (self.home, self.printer, self.temp):
            os.makedirs(d)
        self.port, self.web_port = port, web_port
        config = {"printers": [{"printer_name": "bench", "port": port, "mode": "raw"}], "web_port": web_port,
                  "language": "en", "enable_lpd": False, "enable_mdns": False}
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump(config, f)
        self.log = os.path.join(work, f"spoolgate{tag}.log")
        self._start()
        self.hwm = {}
        self.cpu = {}
        self.archived = {}

    def _start(self):
        env = dict(os.environ, SPOOLGATE_HOME=self.home, SPOOLGATE_SPOOL_DIR=self.spool, TEMP=self.temp,
                   TMPDIR=self.temp)
        self.log_start = len(file_text(self.log)) if os.path.exists(self.log) else 0
        self.proc = start([self.exe, "--headless", "--stop-file", os.path.join(self.home, "stop")], self.log, env=env,
                          cwd=self.home)
        wait_until(lambda: "Server started." in file_text(self.log)[self.log_start:], 30, "Server started.",
                   interval=POLL)
        wait_until(lambda: listening(self.port), 10, "spoolgate's raw port", interval=POLL)

    def log_since(self, offset):
        return file_text(self.log)[offset:]

    def jobs(self):
        return [os.path.join(self.printer, n) for n in os.listdir(self.printer)
                if n.endswith(".prn") and not n.startswith(".")]

    def prepare(self, size, count):
        clear_empty_dir(self.printer)
        if os.path.isdir(self.archive):
            clear_empty_dir(self.archive)
        # Reset the peak RSS (VmHWM) so it covers this repetition alone.
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        self.count, self.size = count, size
        self.base = proc_status(self.proc.pid, "VmRSS")
        self.cpu0 = cpu_seconds(self.proc.pid)

        def complete():
            jobs = self.jobs()
            return len(jobs) == count and all(size_of(j) == size for j in jobs)

        return [self.port] * count, complete, None

    def finish(self):
        # The handler frees the job after the rename: let it, then read the peak.
        time.sleep(0.1)
        key = (self.size, self.count)
        self.hwm.setdefault(key, []).append((self.base, proc_status(self.proc.pid, "VmHWM")))
        self.cpu.setdefault(key, []).append(cpu_seconds(self.proc.pid) - self.cpu0)
        arch = os.listdir(self.archive) if os.path.isdir(self.archive) else []
        self.archived[key] = (len(arch), sum(size_of(os.path.join(self.archive, n)) for n in arch))

    def outputs(self):
        return self.jobs()

    def close(self):
        end(self.proc, grace=30)


class FreshSpoolgate(Spoolgate):
    """The program as the first job after its start finds it: a new process for every run."""
    name = "sg-fresh"

    def prepare(self, size, count):
        self.close()
        self._start()
        return super().prepare(size, count)


def make_payload(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe", default=os.path.join(REPO, "build", "bench-release", "spoolgate"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--dir", default="/dev/shm", help="where payloads, outputs, spool and TEMP live (default tmpfs)")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--many-clients", action="store_true",
                    help="parallel jobs come from 127.0.0.1, .2, ... instead of all from 127.0.0.1")
    args = ap.parse_args()
    global MANY_CLIENTS
    MANY_CLIENTS = args.many_clients
    for tool in ("socat", "p910nd", "unshare"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (apt-get install socat p910nd util-linux)")
    if not os.path.isfile(args.exe):
        sys.exit(f"no program at {args.exe}: build it first (see bench/README.md)")
    free9 = [n for n in range(3) if port_free(9100 + n)]
    if len(free9) < 2:
        sys.exit("p910nd needs two free ports among 127.0.0.1:9100..9102")

    # p910nd daemonises; as a subreaper the bench becomes its parent and can reap it.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    work = tempfile.mkdtemp(prefix="sg-raw-bench-", dir=args.dir)
    os.chmod(work, 0o755)
    receivers = []
    try:
        big_src = os.path.join(work, "big.bin")
        small_src = os.path.join(work, "small.bin")
        make_payload(big_src, BIG)
        make_payload(small_src, SMALL)
        ports = free_ports(PARALLEL + 4)
        socat = Socat(work, ports[:PARALLEL])
        p9 = P910nd(work, free9[0], free9[1])
        sg = Spoolgate(work, args.exe, ports[PARALLEL], ports[PARALLEL + 1])
        fresh = FreshSpoolgate(work, args.exe, ports[PARALLEL + 2], ports[PARALLEL + 3], tag="-fresh")
        receivers = [sg, fresh, socat, p9]
        programs = (sg, fresh)
        scenarios = [("a: 1 x 256 MiB", BIG, 1, big_src), ("b: 16 x 16 MiB", SMALL, PARALLEL, small_src)]
        results, failed = {}, {}
        for rep in range(args.reps):
            for label, size, count, src in scenarios:
                n = len(receivers)
                order = receivers[rep % n:] + receivers[:rep % n]
                for r in order:
                    port_list, complete, outs = r.prepare(size, count)
                    secs = run_jobs(port_list, src, complete)
                    r.finish()
                    if secs is None:
                        failed[(label, r.name)] = failed.get((label, r.name), 0) + 1
                        time.sleep(0.2)
                        continue
                    if rep == 0 and count == 1:
                        got = outs if outs is not None else r.outputs()
                        if not filecmp.cmp(got[0], src, shallow=False):
                            raise RuntimeError(f"{r.name}: output differs from the job")
                    results.setdefault((label, r.name), []).append(size * count / secs / 1e6)
                    time.sleep(0.2)
            print(f"repetition {rep + 1}/{args.reps} done", file=sys.stderr)

        print(f"RAW intake, {args.reps} repetitions, median MB/s (10^6 bytes/s); work folder on "
              f"{args.dir}; nproc {os.cpu_count()}, load {os.getloadavg()[0]:.2f}")
        print(f"{'scenario':16} {'receiver':10} {'median':>8} {'min':>8} {'max':>8}")
        med = {}
        for label, _, _, _ in scenarios:
            for r in receivers:
                v = results.get((label, r.name), [float("nan")])
                med[(label, r.name)] = statistics.median(v)
                bad = failed.get((label, r.name), 0)
                note = f"  ({bad} of {args.reps} runs failed: connection reset)" if bad else ""
                print(f"{label:16} {r.name:10} {statistics.median(v):8.0f} {min(v):8.0f} {max(v):8.0f}{note}")
        print()
        print(f"{'scenario':16} {'program':10} {'/socat':>8} {'/p910nd':>8}   target >= 1.00 (b: /socat only)")
        for label, _, count, _ in scenarios:
            for r in programs:
                a = med[(label, r.name)] / med[(label, 'socat')]
                b = med[(label, r.name)] / med[(label, 'p910nd')]
                ok = a >= 1.0 and (b >= 1.0 or count > 1)
                print(f"{label:16} {r.name:10} {a:8.2f} {b:8.2f}   {'met' if ok else 'MISSED'}")
        print()
        limit = 64 * MiB
        for label, size, count, _ in scenarios:
            for r in programs:
                runs = r.hwm[(size, count)]
                cpu = statistics.median(r.cpu[(size, count)])
                n, b = r.archived[(size, count)]
                print(f"{r.name} {label}: CPU {cpu:.3f} s per run (median); archive {n} file(s), {b / MiB:.0f} MiB")
                peak = statistics.median(h for _, h in runs)
                base = statistics.median(x for x, _ in runs)
                line = (f"  peak RSS (VmHWM): {peak / MiB:.0f} MiB, RSS before the job {base / MiB:.0f} MiB "
                        f"({len(runs)} run(s), median)")
                if count == 1:
                    line += f"; target <= {limit / MiB:.0f} MiB: {'met' if peak <= limit else 'MISSED'}"
                print(line)
        print(f"p910nd peak RSS {max(proc_status(p, 'VmHWM') for p in p9.pids()) / MiB:.1f} MiB; socat "
              f"is a fresh process per job")
        fresh.close()
        p9.close()

        # Bursts of large jobs at once, one run each: none may be rejected or differ.
        print()
        bursts = [("c: 8 x 100 MiB", 100 * MiB, 8), ("d: 16 x 256 MiB", BIG, PARALLEL)]
        for label, size, count in bursts:
            src = big_src
            if size != BIG:
                src = os.path.join(work, "burst.bin")
                with open(big_src, "rb") as fin, open(src, "wb") as fout:
                    fout.write(fin.read(size))
            speeds = {}
            for r in (sg, socat):
                offset = len(file_text(sg.log))
                port_list, complete, outs = r.prepare(size, count)
                secs = run_jobs(port_list, src, complete, timeout=600)
                r.finish()
                got = outs if outs is not None else r.outputs()
                same = sum(1 for g in got if filecmp.cmp(g, src, shallow=False))
                speeds[r.name] = size * count / secs / 1e6 if secs else float("nan")
                line = f"{label:16} {r.name:10} {speeds[r.name]:8.0f} MB/s; {same} of {count} byte-identical"
                if r is sg:
                    text = sg.log_since(offset)
                    peak = sg.hwm[(size, count)][-1][1]
                    line += (f"; {text.count(' rejected: ')} rejected, {text.count('exceeded the')} over the limit; "
                             f"peak RSS {peak / MiB:.0f} MiB (target <= 256 MiB: "
                             f"{'met' if peak <= 256 * MiB and same == count else 'MISSED'})")
                print(line)
                clear_empty_dir(r.printer if r is sg else r.dir)
                time.sleep(0.5)
            print(f"{label:16} spoolgate/socat {speeds['spoolgate'] / speeds['socat']:.2f}; load "
                  f"{os.getloadavg()[0]:.2f}")
    finally:
        for r in receivers:
            if hasattr(r, "close"):
                r.close()
        for p in list(children):
            end(p)
        for d in daemons:
            d.end()
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
