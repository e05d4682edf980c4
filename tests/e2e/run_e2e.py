#!/usr/bin/env python3
"""Runs one end-to-end test module against the real spoolgate program.

    run_e2e.py tests/e2e/test_x.py --target native|cups|wine --exe PATH [--keep] [-k NAME]

native: the Linux program with its directory spooler in a temporary spool folder.
cups:   the Linux program with its CUPS spooler (SPOOLGATE_SPOOLER=cups) against the
        private cupsd described next; a printer with a driver name gets a PostScript PPD
        whose model is that name.
wine:   the Windows program under Wine; Wine's spooler hands RAW documents to a private
        cupsd (own config, state and socket in the temporary folder) whose queues use a
        capture backend that stores each job's bytes.

The test module defines functions test_<name>(fx) that run in file order; fx is a Fixture.
Everything lives in one fresh temporary folder that is removed at the end, and every child
process is ended by its pid. Traffic goes to 127.0.0.1 only.
"""

import argparse
import importlib.util
import inspect
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from helpers import end_process, free_ports, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class E2EError(Exception):
    """The test environment could not be set up (not a product failure)."""


class SkipTest(Exception):
    """Raised by Fixture.skip: the case cannot run here; the reason is printed."""


# ---------------------------------------------------------------------------------------
# Spooler back ends


class DirectorySpool:
    """The Linux program's directory spooler: one folder per printer, one .prn per job."""

    def __init__(self, root):
        self.root = os.path.join(root, "spool")
        os.makedirs(self.root)

    def add_printer(self, name, driver=None, emf=None):
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        facts = []
        if driver is not None:
            facts.append(f"driver={driver}")
        if emf is not None:
            facts.append(f"emf={emf}")
        if facts:
            with open(os.path.join(folder, "printer.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(facts) + "\n")

    def job_files(self, name):
        folder = os.path.join(self.root, name)
        names = sorted(n for n in os.listdir(folder) if n.endswith(".prn") and not n.startswith("."))
        return [os.path.join(folder, n) for n in names]

    def env(self):
        return {"SPOOLGATE_SPOOL_DIR": self.root}

    def close(self):
        pass


class PrivateCups:
    """A cupsd of our own: config, spool, state and logs in the temporary folder, reachable
    only through a unix socket there. Queues end in the capture backend; they are raw, or
    with with_drivers a printer given a driver name gets a PostScript PPD of that model.
    extra_conf is appended to cupsd.conf (limits, log level)."""

    def __init__(self, root, with_drivers=False, extra_conf=""):
        self.with_drivers = with_drivers
        for tool in ("cupsd", "lpadmin", "lpstat"):
            if shutil.which(tool) is None:
                raise E2EError(f"{tool} is not installed (scripts/install-deps.sh installs CUPS)")
        self.root = os.path.join(root, "cups")
        self.socket_path = os.path.join(self.root, "cups.sock")
        self.capture_root = os.path.join(self.root, "capture")
        self.proc = None
        d = lambda *p: os.path.join(self.root, *p)
        for sub in ("conf", "bin", "bin/backend", "spool", "spool/tmp", "cache", "state", "log", "capture"):
            os.makedirs(d(sub))
        # cupsd refuses programs in folders that others may write to.
        for folder in (root, self.root, d("bin"), d("bin", "backend")):
            os.chmod(folder, 0o755)
        # The system's helpers (cups-exec runs every backend) beside our own backend folder.
        system_bin = "/usr/lib/cups"
        for sub in ("daemon", "filter", "cgi-bin", "notifier", "monitor", "driver"):
            if os.path.isdir(os.path.join(system_bin, sub)):
                os.symlink(os.path.join(system_bin, sub), d("bin", sub))
        backend = d("bin", "backend", "capture")
        shutil.copyfile(os.path.join(HERE, "capture_backend.sh"), backend)
        # 0700: cupsd runs a backend without group/other rights as root, so it may write
        # into our (root-only) temporary folder.
        os.chmod(backend, stat.S_IRWXU)
        # CUPS's own LPD client, for queues that print to the program's LPD port.
        if os.path.isfile(os.path.join(system_bin, "backend", "lpd")):
            shutil.copyfile(os.path.join(system_bin, "backend", "lpd"), d("bin", "backend", "lpd"))
            os.chmod(d("bin", "backend", "lpd"), stat.S_IRWXU)
        with open(d("conf", "cupsd.conf"), "w") as f:
            f.write(
                f"Listen {self.socket_path}\n"
                "LogLevel debug\nWebInterface No\nBrowsing No\nMaxJobs 0\nPreserveJobFiles No\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                + extra_conf
            )
        with open(d("conf", "cups-files.conf"), "w") as f:
            f.write(
                f"ServerRoot {d('conf')}\nServerBin {d('bin')}\nRequestRoot {d('spool')}\n"
                f"TempDir {d('spool', 'tmp')}\nCacheDir {d('cache')}\nStateDir {d('state')}\n"
                "DataDir /usr/share/cups\nDocumentRoot /usr/share/cups/doc-root\n"
                f"AccessLog {d('log', 'access_log')}\nErrorLog {d('log', 'error_log')}\n"
                f"PageLog {d('log', 'page_log')}\nSystemGroup root\n"
            )
        self.error_log = d("log", "error_log")
        self.start()

    def start(self):
        """Starts cupsd on the configuration made above (again after stop())."""
        d = lambda *p: os.path.join(self.root, *p)
        out = open(d("log", "cupsd.out"), "ab")
        self.proc = subprocess.Popen(
            ["cupsd", "-f", "-c", d("conf", "cupsd.conf"), "-s", d("conf", "cups-files.conf")],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=self._env())
        out.close()

        def running():
            if self.proc.poll() is not None:
                raise E2EError("cupsd ended at start-up:\n" + self._tail(d("log", "cupsd.out")))
            r = subprocess.run(["lpstat", "-h", self.socket_path, "-r"], capture_output=True, text=True,
                               env=self._env())
            return r.returncode == 0 and "is running" in r.stdout and "not" not in r.stdout

        wait_until(running, 20, "the private cupsd")

    def stop(self):
        """Ends cupsd (by its pid); its queues stay in the configuration for start()."""
        if self.proc is not None:
            end_process(self.proc)
            self.proc = None

    def _env(self):
        env = dict(os.environ)
        env.pop("CUPS_SERVER", None)
        env["CUPS_SERVERROOT"] = os.path.join(self.root, "conf")
        return env

    @staticmethod
    def _tail(path, n=40):
        try:
            with open(path, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def _capture_folder(self, name):
        # A device URI takes ASCII only: other queue names get their UTF-8 in hex.
        return os.path.join(self.capture_root, name if name.isascii() else name.encode("utf-8").hex())

    def add_printer(self, name, driver=None, emf=None):
        del emf  # CUPS answers it from the queue's formats
        folder = self._capture_folder(name)
        os.makedirs(folder)
        # Under Wine the driver facts come from Wine's spooler: the queues stay raw there.
        model = ["-m", "raw"]
        if driver is not None and self.with_drivers:
            with open(os.path.join(HERE, "postscript_queue.ppd"), encoding="ascii") as f:
                ppd = f.read().replace("MODEL_NAME", driver)
            ppd_path = os.path.join(self.root, f"{name}.ppd")
            with open(ppd_path, "w", encoding="ascii") as f:
                f.write(ppd)
            model = ["-P", ppd_path]
        self.add_queue(name, f"capture:{folder}", model)

    def add_queue(self, name, device_uri, model=("-m", "raw")):
        """A queue (raw unless `model` says otherwise) that hands each job to the backend of
        `device_uri`."""
        r = subprocess.run(["lpadmin", "-h", self.socket_path, "-p", name, "-E", "-v", device_uri] + list(model),
                           capture_output=True, text=True, env=self._env())
        if r.returncode != 0:
            raise E2EError(f"lpadmin could not create queue {name}: {r.stderr.strip()}")

    def submit(self, queue, path):
        """Prints a file on one of our queues; returns the CUPS job id."""
        r = subprocess.run(["lp", "-h", self.socket_path, "-d", queue, path], capture_output=True, text=True,
                           env=self._env(), check=True)
        return int(re.search(r"request id is \S+-(\d+)", r.stdout).group(1))

    def job_files(self, name):
        folder = self._capture_folder(name)
        found = []
        for n in os.listdir(folder):
            m = re.fullmatch(r"job-(\d+)\.prn", n)
            if m:
                found.append((int(m.group(1)), os.path.join(folder, n)))
        return [p for _, p in sorted(found)]

    def job_meta(self, name):
        """What CUPS told the backend about each captured job, in job order."""
        out = []
        for path in self.job_files(name):
            meta = {}
            with open(path[:-len(".prn")] + ".meta", encoding="utf-8", errors="replace") as f:
                for line in f:
                    k, _, v = line.rstrip("\n").partition("=")
                    meta[k] = v
            out.append(meta)
        return out

    def env(self):
        return {"CUPS_SERVER": self.socket_path}

    def close(self):
        self.stop()


# ---------------------------------------------------------------------------------------
# The program under test


class Target:
    def __init__(self, name, exe, root):
        self.name = name
        self.exe = os.path.abspath(exe)
        if not os.path.isfile(self.exe):
            raise E2EError(f"program not found: {self.exe}")
        self.root = root

    def host_path(self, path):
        """The path as the program sees it."""
        return path

    def command(self, args):
        return [self.exe] + args

    def env(self):
        return {}

    def request_stop(self, server, signal_number=signal.SIGTERM):
        os.kill(server.proc.pid, signal_number)


class NativeTarget(Target):
    def __init__(self, exe, root):
        super().__init__("native", exe, root)
        self.spool = DirectorySpool(root)
        self.temp = os.path.join(root, "temp")
        os.makedirs(self.temp)
        self.temp_for_program = self.temp
        self.archive_dir = os.path.join(self.temp, "Spoolgate_jobs")
        self.archive_dir_for_program = self.archive_dir

    def env(self):
        env = self.spool.env()
        env.update({"TEMP": self.temp, "TMPDIR": self.temp})
        return env

    def close(self):
        self.spool.close()


class CupsTarget(NativeTarget):
    """The Linux program on its CUPS spooler, against the private cupsd."""

    def __init__(self, exe, root):
        super().__init__(exe, root)
        self.name = "cups"
        self.spool = PrivateCups(root, with_drivers=True)

    def env(self):
        env = super().env()
        env["SPOOLGATE_SPOOLER"] = "cups"
        return env


class WineTarget(Target):
    """The Windows program under Wine, in a private prefix of our own.

    Wine copies the CUPS queues into its registry only in the first process that loads
    winspool while no other process of the same wineserver holds winspool's start-up mutex,
    so with a shared prefix a queue made by the test may stay invisible while anyone else's
    Wine program runs. The private prefix has its own registry (copied from the project
    prefix) and its own wineserver, and shares the project prefix's drive C (read mostly).
    Its TEMP points into our temporary folder, so the job archive lands there too."""

    def __init__(self, exe, root):
        super().__init__("wine", exe, root)
        for tool in ("wine", "wineserver"):
            if shutil.which(tool) is None:
                raise E2EError(f"{tool} is not installed")
        shared = os.environ.get("WINEPREFIX", os.path.join(REPO, "build", "wineprefix"))
        if not os.path.isfile(os.path.join(shared, "system.reg")):
            subprocess.run([os.path.join(REPO, "scripts", "wine-prefix")], check=True,
                           env=dict(os.environ, WINEPREFIX=shared))
        self.prefix = os.path.join(root, "wineprefix")
        os.makedirs(os.path.join(self.prefix, "dosdevices"))
        os.symlink(os.path.join(os.path.abspath(shared), "drive_c"), os.path.join(self.prefix, "drive_c"))
        os.symlink("../drive_c", os.path.join(self.prefix, "dosdevices", "c:"))
        os.symlink("/", os.path.join(self.prefix, "dosdevices", "z:"))
        for n in ("system.reg", "userdef.reg", ".update-timestamp"):
            if os.path.exists(os.path.join(shared, n)):
                shutil.copyfile(os.path.join(shared, n), os.path.join(self.prefix, n))
        self.temp = os.path.join(root, "temp")
        os.makedirs(self.temp)
        self.temp_for_program = self.host_path(self.temp)
        reg_temp = self.temp_for_program.replace("\\", "\\\\")
        self._add_font_substitutes(os.path.join(self.prefix, "system.reg"))
        with open(os.path.join(shared, "user.reg"), encoding="utf-8", errors="surrogateescape") as f:
            user_reg = f.read()
        user_reg, n = re.subn(r'(?m)^"(TEMP|TMP)"=".*"$', lambda m: f'"{m.group(1)}"="{reg_temp}"', user_reg)
        if n != 2:
            raise E2EError("TEMP and TMP not found in the Wine prefix's user.reg")
        with open(os.path.join(self.prefix, "user.reg"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(user_reg)
        self.archive_dir_for_program = self.temp_for_program + "\\Spoolgate_jobs"
        self.archive_dir = os.path.join(self.temp, "Spoolgate_jobs")
        self.wine_env = {
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": os.environ.get("WINEDEBUG", "-all"),
            "WINEARCH": "win64",
            "WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml="),
        }
        self.spool = PrivateCups(root)
        # One wineserver for this run's programs; it ends 10 s after the last of them, and
        # close() ends it (and only it: it serves our private prefix) at once.
        subprocess.run(["wineserver", "-p10"], env=self._full_env(), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Windows font names the program asks for, mapped to TrueType fonts installed here
    # (fonts-wqy-microhei, fonts-liberation): Wine prints CJK text only from TrueType.
    FONT_SUBSTITUTES = {
        "Microsoft YaHei": "WenQuanYi Micro Hei",
        "Arial": "Liberation Sans",
        "Microsoft Sans Serif": "Liberation Sans",
    }

    def _add_font_substitutes(self, system_reg):
        with open(system_reg, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        key = "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\FontSubstitutes]"
        start = text.find(key)
        if start < 0:
            raise E2EError("FontSubstitutes not found in the Wine prefix's system.reg")
        line_end = text.index("\n", start) + 1
        if text.startswith("#time=", line_end):
            line_end = text.index("\n", line_end) + 1
        values = "".join(f'"{k}"="{v}"\n' for k, v in self.FONT_SUBSTITUTES.items())
        with open(system_reg, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text[:line_end] + values + text[line_end:])

    def _full_env(self):
        env = dict(os.environ)
        env.update(self.wine_env)
        return env

    def host_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def command(self, args):
        # wine-run execs wine, so the pid we hold is the program's own process.
        return [os.path.join(REPO, "scripts", "wine-run"), self.exe] + args

    def env(self):
        env = dict(self.wine_env)
        env.update(self.spool.env())
        return env

    def request_stop(self, server, signal_number=None):
        del signal_number
        # Wine cannot deliver a console Ctrl+C to a process without a console: use the stop file.
        with open(server.stop_file, "w") as f:
            f.write("stop\n")

    def close(self):
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-k"], env=self._full_env(), **quiet)
        subprocess.run(["wineserver", "-w"], env=self._full_env(), **quiet)
        self.spool.close()


class Server:
    """One run of the program: its own home folder with config.json, logs and stop file."""

    def __init__(self, fixture, config, home, env_changes=None, prefix=()):
        self.fx = fixture
        self.home = home
        self.stop_file = os.path.join(home, "stop-request")
        with open(os.path.join(home, "config.json"), "w", encoding="utf-8", newline="\n") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)
        target = fixture.target
        env = dict(os.environ)
        env.update(target.env())
        for k, v in (env_changes or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        env["SPOOLGATE_HOME"] = target.host_path(home)
        self.lines = []
        self.lock = threading.Condition()
        self.stderr_path = os.path.join(home, "stderr.txt")  # kept for --keep
        err = open(self.stderr_path, "wb")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            list(prefix) + target.command(["--headless", "--stop-file", target.host_path(self.stop_file)]),
            stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=env, cwd=home)
        err.close()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.lock:
                self.lines.append(line)
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    @property
    def log_file(self):
        return os.path.join(self.home, "logs", "printer-server.log")

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=30, after=0):
        """Waits for a stdout line containing text (or matching a compiled regex) at or after
        line index `after`; returns (index, line)."""
        def find():
            for i in range(after, len(self.lines)):
                line = self.lines[i]
                if (text.search(line) if hasattr(text, "search") else text in line):
                    return i, line
            return None

        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                hit = find()
                if hit:
                    return hit
                ended = self.proc.poll() is not None and not self.reader.is_alive()
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    why = "the program ended" if ended else f"{timeout:.0f} s passed"
                    raise AssertionError(f"{why} before the line {text!r} appeared; output so far:\n"
                                         + self._tail())
                self.lock.wait(min(left, 0.2))

    def _tail(self, n=60):
        return "\n".join("    | " + l for l in self.lines[-n:])

    # A listener the program could not open (English, Traditional and Simplified Chinese).
    BIND_FAILED = re.compile(r"Failed to bind RAW port \d+|Web server could not bind to port \d+"
                             r"|LPD listener could not bind to port \d+|IPP server could not bind to port \d+"
                             r"|[綁绑]定 RAW [連连]接埠 \d+|[網网][頁页]伺服器[無无]法[綁绑]定到?[連连]接埠 \d+")

    def bind_failures(self):
        with self.lock:
            return [l.strip() for l in self.lines if self.BIND_FAILED.search(l)]

    def count(self, text):
        with self.lock:
            return sum(1 for l in self.lines if text in l)

    # The start line in English, Traditional and Simplified Chinese (the configured language).
    STARTED = re.compile(r"(Server started\.|伺服器已啟動。|伺服器已启动。)$")

    def wait_started(self, timeout=60):
        return self.wait_for(self.STARTED, timeout)

    def request_stop(self, signal_number=signal.SIGTERM):
        """SIGTERM or SIGINT natively; under Wine the stop file."""
        self.fx.target.request_stop(self, signal_number)

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout:.0f} s; output:\n" + self._tail())
        self.reader.join(10)
        return code

    def stop(self, timeout=60, signal_number=signal.SIGTERM):
        """Asks the program to stop; returns (exit code, full stdout)."""
        self.request_stop(signal_number)
        code = self.wait_exit(timeout)
        return code, self.output()

    def kill(self):
        if self.proc.poll() is None:
            end_process(self.proc)
        self.reader.join(10)


class Fixture:
    """What a test gets: printers, a server, loopback clients, captured jobs."""

    def __init__(self, target):
        self.target = target
        self.name = target.name
        self.servers = []
        self.extra_schedulers = []
        self.used_ports = set()

    def private_cups(self, extra_conf=""):
        """Another private cupsd for this test only (for example with other limits)."""
        cups = PrivateCups(tempfile.mkdtemp(prefix="cups-", dir=self.target.root), with_drivers=True,
                           extra_conf=extra_conf)
        self.extra_schedulers.append(cups)
        return cups

    def skip(self, reason):
        raise SkipTest(reason)

    # printers and jobs
    def add_printer(self, name, driver=None, emf=None):
        """A printer queue: a spool folder (native) or a raw CUPS queue (wine). Under Wine
        the queue must exist before the server starts: Wine reads the queues at start-up."""
        self.target.spool.add_printer(name, driver, emf)
        return name

    def jobs(self, printer):
        out = []
        for path in self.target.spool.job_files(printer):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def wait_jobs(self, printer, count, timeout=60):
        wait_until(lambda: len(self.target.spool.job_files(printer)) >= count, timeout,
                   f"{count} job(s) at printer {printer}")
        return self.jobs(printer)

    def job_meta(self, printer):
        """Per captured job: title, copies and options as CUPS gave them (wine only)."""
        return self.target.spool.job_meta(printer)

    def archive_files(self):
        folder = self.target.archive_dir
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def read_archive(self, name):
        with open(os.path.join(self.target.archive_dir, name), "rb") as f:
            return f.read()

    def cups(self):
        """A private cupsd for client queues: the one the program prints to when it prints
        to CUPS, else one of this test's own."""
        if isinstance(self.target.spool, PrivateCups):
            return self.target.spool
        if not self.extra_schedulers:
            self.private_cups()
        return self.extra_schedulers[0]

    # the program
    def free_ports(self, count):
        return free_ports(count)

    def config(self, printers, web_port, language="en", **extra):
        c = {"printers": [{"printer_name": n, "port": p, "mode": m} for n, p, m in printers],
             "web_port": web_port, "language": language, "enable_lpd": False, "enable_mdns": False,
             # Off unless a test asks: the default port 631 is the same for every server.
             "enable_ipp": False}
        c.update(extra)
        return c

    def start_server(self, config, wait=True, env_changes=None, prefix=()):
        """env_changes: variables to set for this run (a value of None removes one).
        prefix goes before the program's command (for example ip netns exec NS)."""
        ports = {e.get("port") for e in config.get("printers", [])} | {config.get("web_port"), config.get("lpd_port")}
        if config.get("enable_ipp", True):
            ports.add(config.get("ipp_port", 631))
        ports.discard(None)
        # A restart on ports a server of this test had is the program's own business (it must
        # bind them again at once): only a first start may be tried again.
        attempts = 1 if ports & self.used_ports else self.BIND_ATTEMPTS
        self.used_ports |= ports
        for attempt in range(attempts):
            home = tempfile.mkdtemp(prefix="home-", dir=self.target.root)
            server = Server(self, config, home, env_changes, prefix)
            self.servers.append(server)
            if not wait:
                return server
            try:
                server.wait_started()
                failed = server.bind_failures()
            except AssertionError:
                failed = server.bind_failures()
                if not failed:
                    raise
            if not failed:
                return server
            # The ports are this process's own (tests/e2e/ports.py), so whoever holds one
            # holds it briefly or is not a test: try again, then say so plainly.
            server.kill()
            if attempt + 1 < attempts:
                print(f"    start_server: {'; '.join(failed)}; starting again", flush=True)
                time.sleep(1.0)
        raise AssertionError(f"the program could not bind its ports ({attempts} tries): {'; '.join(failed)}; "
                             "output of the last try:\n" + server._tail())

    BIND_ATTEMPTS = 3

    # loopback clients
    def connect(self, port, timeout=30):
        return socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send_raw(self, port, data):
        with self.connect(port) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)

    def http(self, port, request, timeout=30):
        """Sends raw request bytes and reads until the server closes; returns
        (status, headers dict with lower-case names, body bytes)."""
        with self.connect(port, timeout) as s:
            s.sendall(request)
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        data = b"".join(chunks)
        head, sep, body = data.partition(b"\r\n\r\n")
        assert sep, f"no complete HTTP response head: {data[:200]!r}"
        lines = head.decode("iso-8859-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3}) ", lines[0] + " ")
        assert m, f"bad status line {lines[0]!r}"
        headers = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            headers[k.strip().lower()] = v.strip()
        return int(m.group(1)), headers, body

    def get(self, port, path):
        return self.http(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
                         .encode())

    def cleanup(self):
        for s in self.servers:
            s.kill()
        self.servers = []
        for c in self.extra_schedulers:
            c.close()
        self.extra_schedulers = []


# ---------------------------------------------------------------------------------------


def load_tests(path, pattern, target):
    """The module's tests in file order; a test with a `targets` attribute (a tuple of
    target names) runs only on those."""
    loader_info = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    tests = [(name, fn) for name, fn in vars(module).items()
             if name.startswith("test_") and inspect.isfunction(fn) and fn.__module__ == module.__name__]
    tests.sort(key=lambda t: t[1].__code__.co_firstlineno)
    tests = [t for t in tests if target in getattr(t[1], "targets", (target,))]
    if pattern:
        tests = [t for t in tests if pattern in t[0]]
    return tests


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("test_file")
    ap.add_argument("--target", choices=("native", "cups", "wine"), required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder for inspection")
    ap.add_argument("-k", dest="pattern", help="run only tests whose name contains this text")
    args = ap.parse_args()
    if sys.flags.optimize:
        print("run_e2e.py: the tests use assert; run without -O", file=sys.stderr)
        return 2

    label = f"{os.path.basename(args.test_file)} [{args.target}]"
    tests = load_tests(args.test_file, args.pattern, args.target)
    if not tests:
        print(f"{label}: no tests found", file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="sg-e2e-")
    results = []
    target = None
    t0 = time.monotonic()
    try:
        try:
            target = {"native": NativeTarget, "cups": CupsTarget, "wine": WineTarget}[args.target](args.exe, root)
        except (E2EError, AssertionError, OSError, subprocess.SubprocessError) as e:
            print(f"{label}: environment set-up failed: {e}", file=sys.stderr)
            return 1
        setup_s = time.monotonic() - t0
        print(f"{label}: environment ready in {setup_s:.1f} s", flush=True)
        for name, fn in tests:
            fx = Fixture(target)
            start = time.monotonic()
            skipped = None
            try:
                fn(fx)
                ok, detail = True, ""
            except SkipTest as e:
                ok, detail, skipped = True, "", str(e)
            except Exception:
                ok, detail = False, traceback.format_exc()
            finally:
                fx.cleanup()
            took = time.monotonic() - start
            results.append((name, ok, took, skipped is not None))
            verdict = "SKIP" if skipped is not None else "PASS" if ok else "FAIL"
            print(f"  {verdict} {name} ({took:.1f} s)" + (f": {skipped}" if skipped is not None else ""), flush=True)
            if not ok:
                print("\n".join("      " + l for l in detail.rstrip().splitlines()), flush=True)
    finally:
        if target is not None:
            target.close()
        if args.keep:
            print(f"{label}: kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    failed = [n for n, ok, _, _ in results if not ok]
    skipped = sum(1 for *_, s in results if s)
    total = time.monotonic() - t0
    print(f"{label}: {len(results) - len(failed) - skipped} passed, {skipped} skipped, {len(failed)} failed"
          f" in {total:.1f} s"
          + (f" (failed: {', '.join(failed)})" if failed else ""), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
