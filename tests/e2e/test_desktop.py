"""The desktop program, worked like a user would through its real window.

Under Wine the program runs on a private Xvfb display against the private cupsd with its
capture queues; desktop_driver.exe (beside spoolgate.exe) finds the main window and works
its controls by id with window messages, reads them back, finds message boxes and reads
their texts, and works the notification icon's menu with keys. On Linux there is no
window: the program without --headless is the headless server.
"""

import atexit
import json
import os
import re
import socket
import shutil
import subprocess
import tempfile
import time

from helpers import free_ports, wait_until as wait

IDC = dict(TAB=1001, PRINTER_COMBO=1002, RAW_PORT=1003, MODE_COMBO=1004, ADD=1005, MODIFY=1006, REMOVE=1007,
           REFRESH=1008, SAVE=1009, LIST=1010, WEB_PORT=1011, START=1012, STOP=1013, OPEN_WEB=1014,
           STARTUP_ADD=1015, STARTUP_REMOVE=1016, LOG=1017, MIN_TRAY=1018, LANG_COMBO=1019, APPLY_LANG=1020,
           LPD=1023, LPD_PORT=1024, MDNS=1025, STATUS=1026, STARTUP_STATUS=1027, INFO=1028, IPP=1029, IPP_PORT=1030)
TITLE = "Spoolgate - Windows Network Print Server"
WM_CLOSE = 0x0010
WM_APP_TRAY = 0x8002
WM_CONTEXTMENU = 0x007B
WM_LBUTTONDBLCLK = 0x0203
VK_RETURN, VK_ESCAPE, VK_DOWN = 0x0D, 0x1B, 0x28
WINE_TRAY = "__winex11_standalone_tray"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


# ---------------------------------------------------------------------------------------
# Display, program and driver

_display = {}


def start_xvfb():
    """An Xvfb on a display number it picks itself: (process, display name)."""
    if shutil.which("Xvfb") is None:
        raise AssertionError("Xvfb is not installed (scripts/install-deps.sh installs it)")
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24", "-nolisten",
                             "tcp", "-auth", "/dev/null"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise AssertionError("Xvfb did not start")
    return proc, ":" + number


def display():
    """One Xvfb for the module; ended at exit."""
    if "name" not in _display:
        proc, name = start_xvfb()
        _display.update(name=name, proc=proc)

        def end():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        atexit.register(end)
    return _display["name"]


def ports(count):
    """Ports of this process's own below the system's ephemeral range: the window binds
    them seconds later (after clicks), and no other test is handed them meanwhile."""
    return free_ports(count)


def wine_env(fx):
    env = dict(os.environ)
    env.update(fx.target.env())
    env["DISPLAY"] = display()
    return env


class Desktop:
    """One run of the desktop program (no --headless) with its own home folder."""

    def __init__(self, fx, config, args=(), home=None):
        self.fx = fx
        self.home = home or tempfile.mkdtemp(prefix="desk-", dir=fx.target.root)
        if config is not None:
            with open(self.config_path, "w", encoding="utf-8", newline="\n") as f:
                json.dump(config, f, ensure_ascii=False, indent=2)
        env = wine_env(fx)
        env["SPOOLGATE_HOME"] = fx.target.host_path(self.home)
        err = open(os.path.join(self.home, f"stderr-{len(os.listdir(self.home))}.txt"), "wb")
        self.proc = subprocess.Popen(fx.target.command(list(args)), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err, env=env, cwd=self.home)
        err.close()
        fx.servers.append(self)

    @property
    def config_path(self):
        return os.path.join(self.home, "config.json")

    def config(self):
        with open(self.config_path, encoding="utf-8") as f:
            return json.load(f)

    def log_file_text(self):
        try:
            with open(os.path.join(self.home, "logs", "printer-server.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Driver:
    """desktop_driver.exe (beside spoolgate.exe) under Wine with the given environment."""

    def __init__(self, spoolgate_exe, env):
        exe = os.path.join(os.path.dirname(spoolgate_exe), "desktop_driver.exe")
        wine_run = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "scripts", "wine-run")
        self.proc = subprocess.Popen([wine_run, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.apps = []

    @classmethod
    def for_fixture(cls, fx):
        driver = cls(fx.target.exe, wine_env(fx))
        driver.apps = [s for s in fx.servers if isinstance(s, Desktop)]  # their logs explain a failure
        fx.servers.append(driver)
        return driver

    def raw(self, line):
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().decode("utf-8").rstrip("\r\n")
        assert reply, f"the driver ended at {line!r}"
        return reply

    def cmd(self, line):
        reply = self.raw(line)
        assert reply.startswith("ok"), f"{line!r}: {reply}"
        return reply[3:]

    @staticmethod
    def unescape(text):
        return re.sub(r"\\(.)", lambda m: {"t": "\t", "r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), text)

    @staticmethod
    def escape(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")

    def main(self, timeout=60):
        """(pid, visible) of the main window once it and its controls exist."""
        def ready():
            reply = self.raw("main")
            return reply if reply.startswith("ok") and self.raw(f"text {IDC['INFO']}").startswith("ok") else None
        pid, visible = wait(ready, timeout, "the main window")[3:].split()
        return int(pid), visible == "1"

    def text(self, cid):
        return self.unescape(self.cmd(f"text {cid}"))

    def set(self, cid, text):
        self.cmd(f"set {cid} {self.escape(text)}")

    def click(self, cid):
        self.cmd(f"click {cid}")

    def flag(self, what, cid):
        return self.cmd(f"{what} {cid}") == "1"

    def combo(self, cid):
        parts = self.cmd(f"combo {cid}").split("\t")
        return int(parts[0]), [self.unescape(p) for p in parts[1:]]

    def combo_select(self, cid, index):
        self.cmd(f"combo_select {cid} {index}")

    def rows(self):
        text = self.cmd(f"rows {IDC['LIST']} 3")
        return [[self.unescape(c) for c in r.split("\t")] for r in text.split("\x1e")] if text else []

    def boxes(self, title=TITLE):
        text = self.cmd(f"boxes {self.escape(title)}")
        return [self.unescape(t) for t in text.split("\t") if t]

    def answer_box(self, title=TITLE, timeout=20):
        """Waits for a message box, reads its text and presses OK."""
        texts = wait(lambda: self.boxes(title), timeout, f"a message box titled {title!r}")
        self.cmd(f"box_ok {self.escape(title)}")
        wait(lambda: not self.boxes(title), timeout, "the message box to close")
        return texts[0]

    def log_view(self):
        return self.text(IDC["LOG"])

    def _wait(self, predicate, timeout, what):
        try:
            return wait(predicate, timeout, what)
        except AssertionError as e:
            boxes = self.boxes()
            logs = "".join(app.log_file_text() for app in self.apps)[-3000:]
            view = self.log_view()[-1500:]
            tops = self.cmd("tops")
            raise AssertionError(f"{e}\nopen message boxes: {boxes}\nwindows: {tops}\nlog view (end):\n{view}\n"
                                 f"log files (end):\n{logs}") from None

    def wait_log_view(self, text, timeout=30):
        return self._wait(lambda: text in self.log_view(), timeout, f"{text!r} in the log view")

    def wait_text(self, cid, expected, timeout=30):
        self._wait(lambda: self.text(cid) == expected, timeout, f"control {cid} to read {expected!r}")

    def tray(self, event):
        self.cmd(f"post {WM_APP_TRAY} 0 {event}")

    def menu_choose(self, position):
        """Opens the notification icon's menu and presses Down `position` times and Return."""
        self.tray(WM_CONTEXTMENU)
        wait(lambda: self.cmd("menu") == "1", 20, "the tray menu")
        for _ in range(position):
            self.cmd(f"menu_key {VK_DOWN}")
        self.cmd(f"menu_key {VK_RETURN}")

    def kill(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(10)


def screen_pixels(rect):
    """RGB tuples of the screen area (left, top, right, bottom), read from the X display."""
    left, top, right, bottom = rect
    geometry = f"{right - left}x{bottom - top}+{left}+{top}"
    out = subprocess.run(["import", "-display", display(), "-window", "root", "-crop", geometry, "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return {tuple(out[i:i + 3]) for i in range(0, len(out) - 2, 3)}


def control_has_colour(drv, cid, rgb, timeout=20):
    def seen():
        rect = [int(v) for v in drv.cmd(f"rect {cid}").split()]
        return rgb in screen_pixels(rect)
    return wait(seen, timeout, f"colour {rgb} in control {cid}", interval=0.3)


def wine_only(fx):
    if fx.name != "wine":
        print("      (desktop window: Windows only; the Linux program is checked in test_linux_*)")
        return False
    return True


# ---------------------------------------------------------------------------------------


def test_linux_program_without_headless_is_the_server(fx):
    if fx.name != "native":
        return
    printer = fx.add_printer("sge2e_desk_linux")
    port, web = ports(2)
    home = tempfile.mkdtemp(prefix="home-", dir=fx.target.root)
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(fx.config([(printer, port, "raw")], web), f)
    env = dict(os.environ)
    env.update(fx.target.env())
    env["SPOOLGATE_HOME"] = home
    proc = subprocess.Popen(fx.target.command(["--autostart"]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env)
    try:
        seen = []
        for raw in proc.stdout:
            seen.append(raw.decode("utf-8", "replace"))
            if "Server started." in seen[-1]:
                break
        assert any("Server started." in l for l in seen), "".join(seen)
        fx.send_raw(port, b"linux desktop-less job\n")
        assert fx.wait_jobs(printer, 1)[0] == b"linux desktop-less job\n"
    finally:
        proc.terminate()
        assert proc.wait(20) == 0


def test_printer_list_editing_saves_restarts_and_jobs_arrive(fx):
    if not wine_only(fx):
        return
    first = fx.add_printer("sge2e_desk_a")
    second = fx.add_printer("sge2e_desk_b")
    p1, p2, p3, web, ipp = ports(5)
    app = Desktop(fx, fx.config([], web, minimize_to_tray=False, enable_ipp=True, ipp_port=ipp))
    drv = Driver.for_fixture(fx)
    drv.main()
    wait(lambda: drv.main()[1], 20, "the window to show")
    drv.wait_log_view("No configured printers were found, so auto-start was skipped.")
    assert drv.text(IDC["STATUS"]) == "[STOP] Server is stopped", repr(drv.text(IDC["STATUS"]))
    assert drv.text(IDC["INFO"]) == "Configured printers: 0"
    assert drv.flag("enabled", IDC["START"]) and not drv.flag("enabled", IDC["STOP"])
    assert not drv.flag("enabled", IDC["OPEN_WEB"])
    control_has_colour(drv, IDC["STATUS"], (210, 0, 0))
    drv.click(IDC["OPEN_WEB"])  # what a click would ask while stopped
    assert drv.answer_box() == "Start the server first."
    drv.click(IDC["MODIFY"])  # no row selected
    assert drv.answer_box() == "Please select an installed printer first."

    # Installed printers: both queues, sorted; the first suggestion is 9100.
    _, printers = drv.combo(IDC["PRINTER_COMBO"])
    assert first in printers and second in printers, printers
    assert printers == sorted(printers), printers
    assert drv.text(IDC["RAW_PORT"]) == "9100"
    assert drv.combo(IDC["MODE_COMBO"]) == (3, ["RAW", "XPS", "RENDER", "AUTO"])

    # Refreshing the list keeps the chosen printer.
    drv.combo_select(IDC["PRINTER_COMBO"], printers.index(second))
    drv.click(IDC["REFRESH"])
    time.sleep(0.5)
    assert drv.combo(IDC["PRINTER_COMBO"]) == (printers.index(second), printers)

    drv.combo_select(IDC["PRINTER_COMBO"], printers.index(first))
    drv.set(IDC["RAW_PORT"], str(p1))
    drv.combo_select(IDC["MODE_COMBO"], 0)
    drv.click(IDC["ADD"])
    wait(lambda: drv.rows() == [[first, str(p1), "RAW"]], 20, "the added row")
    drv.wait_log_view(f"Added printer entry: {first} -> {p1}")
    drv.wait_log_view("Saved configuration to: ")
    assert app.config()["printers"] == [{"printer_name": first, "port": p1, "mode": "raw"}]
    assert drv.text(IDC["RAW_PORT"]) == "9200"  # next suggestion
    assert drv.combo(IDC["MODE_COMBO"])[0] == 3

    # Start from the button: status, info and buttons follow.
    drv.click(IDC["START"])
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    drv.wait_log_view("Start request completed.")
    info = drv.text(IDC["INFO"])
    assert info.startswith(f"Configured printers: 1\r\nRAW ports: {p1}\r\nWeb page: http://"), info
    assert not drv.flag("enabled", IDC["START"]) and drv.flag("enabled", IDC["STOP"])
    assert drv.flag("enabled", IDC["OPEN_WEB"])
    control_has_colour(drv, IDC["STATUS"], (0, 96, 0))

    # A second row while running: saved, and the server restarted with the new list.
    drv.combo_select(IDC["PRINTER_COMBO"], printers.index(second))
    drv.set(IDC["RAW_PORT"], str(p2))
    drv.combo_select(IDC["MODE_COMBO"], 0)
    drv.click(IDC["ADD"])
    drv.wait_log_view("Server restarted with the new configuration.")
    assert "Applying new configuration; restarting the server..." in drv.log_view()
    assert [r[:2] for r in drv.rows()] == [[first, str(p1)], [second, str(p2)]]
    assert [p["port"] for p in app.config()["printers"]] == [p1, p2]
    fx.send_raw(p2, b"job for the new port\n")
    assert fx.wait_jobs(second, 1)[0] == b"job for the new port\n"
    drv.wait_log_view(f"Sent 21 bytes to printer: {second}")

    # A port another row uses: the warning box, nothing changes.
    saved = app.config()
    drv.combo_select(IDC["PRINTER_COMBO"], printers.index(first))
    drv.set(IDC["RAW_PORT"], str(p2))
    drv.click(IDC["ADD"])
    assert drv.answer_box() == "Each printer must use a different RAW port."
    assert len(drv.rows()) == 2 and app.config() == saved

    # Modify the second row and update it to its own port: accepted, notice shown once.
    drv.cmd(f"row_select {IDC['LIST']} 1")
    drv.click(IDC["MODIFY"])
    drv.wait_text(IDC["ADD"], "Update row")
    assert drv.text(IDC["RAW_PORT"]) == str(p2)
    drv.click(IDC["ADD"])
    notice = f"Updated printer entry: {second} -> {p2}"
    drv.wait_log_view(notice)
    drv.wait_text(IDC["ADD"], "Add a row")
    drv.cmd(f"row_select {IDC['LIST']} 1")
    drv.click(IDC["MODIFY"])
    drv.wait_text(IDC["ADD"], "Update row")
    drv.click(IDC["ADD"])
    drv.wait_text(IDC["ADD"], "Add a row")
    wait(lambda: drv.log_view().count("Server restarted with the new configuration.") >= 3, 30, "two more restarts")
    assert drv.log_view().count(notice) == 1

    # An invalid web port refuses the save and leaves the file alone.
    drv.set(IDC["WEB_PORT"], "65536")
    drv.click(IDC["SAVE"])
    assert drv.answer_box() == "Web port must be between 1 and 65535."
    assert app.config() == saved
    # A row added meanwhile stays in the list unsaved, and the status panel counts it.
    drv.combo_select(IDC["PRINTER_COMBO"], printers.index(first))
    drv.set(IDC["RAW_PORT"], str(p3))
    drv.click(IDC["ADD"])
    assert drv.answer_box() == "Web port must be between 1 and 65535."
    assert len(drv.rows()) == 3 and app.config() == saved
    assert drv.text(IDC["INFO"]).startswith(f"Configured printers: 3\r\nRAW ports: {p1}, {p2}, {p3}")
    drv.cmd(f"row_select {IDC['LIST']} 2")
    drv.click(IDC["REMOVE"])
    assert drv.answer_box() == "Web port must be between 1 and 65535."
    assert len(drv.rows()) == 2 and app.config() == saved
    drv.set(IDC["WEB_PORT"], str(web))

    # An LPD port of letters saves as 515.
    drv.set(IDC["LPD_PORT"], "5515")
    drv.click(IDC["SAVE"])
    wait(lambda: app.config()["lpd_port"] == 5515, 20, "the save with LPD port 5515")
    drv.set(IDC["LPD_PORT"], "abc")
    drv.click(IDC["SAVE"])
    wait(lambda: app.config()["lpd_port"] == 515, 20, "the save with LPD port 515")

    # IPP as the file has it; switched off with letters for a port it saves off on 631, and
    # switched on again on its port it saves so.
    assert drv.flag("checked", IDC["IPP"]) and drv.text(IDC["IPP_PORT"]) == str(ipp)
    drv.cmd(f"check {IDC['IPP']} 0")
    drv.set(IDC["IPP_PORT"], "abc")
    drv.click(IDC["SAVE"])
    wait(lambda: (app.config()["enable_ipp"], app.config()["ipp_port"]) == (False, 631), 20,
         "the save with IPP off on port 631")
    drv.cmd(f"check {IDC['IPP']} 1")
    drv.set(IDC["IPP_PORT"], str(ipp))
    drv.click(IDC["SAVE"])
    wait(lambda: (app.config()["enable_ipp"], app.config()["ipp_port"]) == (True, ipp), 20,
         f"the save with IPP on port {ipp}")

    # Remove the first row, then the last: the list saves empty.
    drv.cmd(f"row_select {IDC['LIST']} 0")
    drv.click(IDC["REMOVE"])
    drv.wait_log_view(f"Removed printer entry: {first}")
    wait(lambda: [p["printer_name"] for p in app.config()["printers"]] == [second], 20, "the saved removal")
    assert [r[0] for r in drv.rows()] == [second]
    assert drv.text(IDC["INFO"]).startswith(f"Configured printers: 1\r\nRAW ports: {p2}")

    # Stop from the button.
    drv.click(IDC["STOP"])
    drv.wait_text(IDC["STATUS"], "[STOP] Server is stopped")
    drv.wait_log_view("Stop request completed.")
    assert drv.flag("enabled", IDC["START"]) and not drv.flag("enabled", IDC["STOP"])
    assert "Web page" not in drv.text(IDC["INFO"])
    drv.cmd(f"row_select {IDC['LIST']} 0")
    drv.click(IDC["REMOVE"])
    wait(lambda: app.config()["printers"] == [], 20, "the empty saved list")
    assert drv.rows() == [] and drv.text(IDC["INFO"]) == "Configured printers: 0"
    assert drv.text(IDC["RAW_PORT"]) == "9100"

    # Tabs: exactly one page shows.
    drv.cmd("tab 1")
    wait(lambda: drv.flag("visible", IDC["MIN_TRAY"]), 10, "the settings page")
    assert drv.flag("visible", IDC["IPP"]) and drv.flag("visible", IDC["IPP_PORT"])
    assert drv.text(IDC["IPP"]).startswith("Share the printers by IPP"), drv.text(IDC["IPP"])
    assert not drv.flag("visible", IDC["LOG"])
    drv.cmd("tab 0")
    wait(lambda: drv.flag("visible", IDC["LOG"]), 10, "the server page")

    # Close with minimise-to-tray off quits.
    drv.cmd(f"post {WM_CLOSE} 0 0")
    assert app.wait_exit(30) == 0


def test_log_view_keeps_the_newest_lines_within_its_limit(fx):
    if not wine_only(fx):
        return
    printer = fx.add_printer("sge2e_desk_logview")
    port, web = ports(2)
    app = Desktop(fx, fx.config([(printer, port, "raw")], web, minimize_to_tray=False))
    drv = Driver.for_fixture(fx)
    drv.main()
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    # Each empty connection adds two lines, about 150 characters, to the view: 3000 of them
    # pass its limit of 262,144 characters. They go in batches that the server logs before
    # the next, so the window's message queue never overflows (it would drop lines).
    closed = "Connection closed with no data"
    total = 0
    for _ in range(12):
        for _ in range(250):
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                pass
        total += 250
        wait(lambda: app.log_file_text().count(closed) >= total, 60, f"{total} connections in the log file")
        time.sleep(0.2)
    try:
        wait(lambda: "Printer configuration found." not in drv.log_view(), 60, "the oldest lines to go")
    except AssertionError as e:
        raise AssertionError(f"{e}: the view holds {len(drv.log_view())} characters") from None
    time.sleep(1)
    view = drv.log_view()
    print(f"      log view: {len(view)} characters after {total} empty connections")
    assert 0 < len(view) <= 262144, len(view)
    assert view.startswith("["), view[:80]  # whole lines only
    assert "Printer configuration found." not in view  # the oldest lines went


def test_tray_menu_close_to_tray_and_quit(fx):
    if not wine_only(fx):
        return
    printer = fx.add_printer("sge2e_desk_tray")
    port, web = ports(2)
    app = Desktop(fx, fx.config([(printer, port, "raw")], web, minimize_to_tray=True))
    drv = Driver.for_fixture(fx)
    drv.main()
    drv.wait_log_view("Printer configuration found. Starting the server automatically...")
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")

    # Close hides the window, says so, and the server keeps serving.
    drv.cmd(f"post {WM_CLOSE} 0 0")
    wait(lambda: not drv.main()[1], 10, "the hidden window")
    drv.wait_log_view("Window hidden to the system tray.")
    fx.send_raw(port, b"while hidden\n")
    assert fx.wait_jobs(printer, 1)[0] == b"while hidden\n"
    assert app.proc.poll() is None
    # Wine shows its notification icons in a stand-alone tray window while it holds any.
    assert drv.cmd(f"top_visible {WINE_TRAY}") == "1"

    # A double click on the icon shows the window again.
    drv.tray(WM_LBUTTONDBLCLK)
    wait(lambda: drv.main()[1], 10, "the shown window")

    # Start is greyed while running: choosing it closes the menu and does nothing (an
    # enabled start would have logged "Server is already running." and a failed start).
    starts = drv.log_view().count("Start request completed.")
    drv.menu_choose(3)
    wait(lambda: drv.cmd("menu") == "0", 10, "the menu to close")
    time.sleep(1)
    assert drv.text(IDC["STATUS"]) == "[OK] Server is running"
    assert "Server is already running." not in drv.log_view()
    assert drv.log_view().count("Start request completed.") == starts
    assert "Server start failed." not in drv.log_view()

    # Stop, then start, from the menu; stop is greyed while stopped.
    drv.menu_choose(4)
    drv.wait_text(IDC["STATUS"], "[STOP] Server is stopped")
    drv.wait_log_view("Stop request completed.")
    drv.menu_choose(4)
    wait(lambda: drv.cmd("menu") == "0", 10, "the menu to close")
    time.sleep(1)
    assert drv.log_view().count("Stop request completed.") == 1
    drv.menu_choose(3)
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    wait(lambda: drv.log_view().count("Start request completed.") == starts + 1, 20, "the start notice")

    # Hide from the menu: no notice this time.
    before = drv.log_view().count("Window hidden to the system tray.")
    drv.menu_choose(2)
    wait(lambda: not drv.main()[1], 10, "the hidden window")
    assert drv.log_view().count("Window hidden to the system tray.") == before

    # Quit really ends the program although minimise-to-tray is on.
    drv.menu_choose(5)
    assert app.wait_exit(30) == 0
    wait(lambda: drv.cmd(f"top_visible {WINE_TRAY}") == "0", 20, "the icon to go")
    log = app.log_file_text()
    assert log.count("Server stopped.") >= 2, log


def test_second_instance_and_autostart_hidden(fx):
    if not wine_only(fx):
        return
    printer = fx.add_printer("sge2e_desk_once")
    port, web = ports(2)
    first = Desktop(fx, fx.config([(printer, port, "raw")], web, minimize_to_tray=True), args=["--autostart"])
    drv = Driver.for_fixture(fx)
    pid, _ = drv.main()
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    wait(lambda: not drv.main()[1], 10, "no visible window with --autostart")
    fx.send_raw(port, b"autostarted\n")
    assert fx.wait_jobs(printer, 1)[0] == b"autostarted\n"

    second = Desktop(fx, None, home=first.home)
    text = drv.answer_box("Spoolgate")
    assert text == ("Spoolgate 已经在运行，请使用任务栏托盘图标操作。\n"
                    "Spoolgate is already running. Use the tray icon instead."), repr(text)
    assert second.wait_exit(30) == 0
    assert first.proc.poll() is None and drv.main()[0] == pid
    fx.send_raw(port, b"still serving\n")
    assert fx.wait_jobs(printer, 2)[1] == b"still serving\n"
    # Unticking minimise-to-tray takes effect for closing at once.
    drv.cmd(f"check {IDC['MIN_TRAY']} 0")
    drv.cmd(f"post {WM_CLOSE} 0 0")
    assert first.wait_exit(30) == 0

    # --autostart with minimise-to-tray off: shown minimised, and the server starts.
    with open(first.config_path, encoding="utf-8") as f:
        config = json.load(f)
    config["minimize_to_tray"] = False
    config["printers"][0]["port"], config["web_port"] = ports(2)  # the old ones may be in TIME_WAIT
    third = Desktop(fx, config, args=["--autostart"])
    drv.main()
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    assert drv.flag("minimized", 0) and drv.main()[1]
    drv.cmd(f"post {WM_CLOSE} 0 0")
    assert third.wait_exit(30) == 0


def reg(fx, *args):
    env = wine_env(fx)
    return subprocess.run(["wine", "reg"] + list(args), capture_output=True, env=env)


def reg_value(fx, name):
    r = reg(fx, "query", RUN_KEY, "/v", name)
    if r.returncode != 0:
        return None
    m = re.search(rf"{re.escape(name)}\s+REG_SZ\s+(.*)\r?$", r.stdout.decode("utf-8", "replace"), re.M)
    return m.group(1).rstrip("\r") if m else ""


def test_startup_entry_buttons_and_language_restart(fx):
    if not wine_only(fx):
        return
    printer = fx.add_printer("sge2e_desk_lang")
    port, web = ports(2)
    assert reg(fx, "add", RUN_KEY, "/v", "KestrelManager", "/d", "\"C:\\old.exe\"", "/f").returncode == 0
    reg(fx, "delete", RUN_KEY, "/v", "Spoolgate", "/f")
    app = Desktop(fx, fx.config([(printer, port, "raw")], web, minimize_to_tray=True))
    drv = Driver.for_fixture(fx)
    drv.main()
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    # The legacy value alone counts as an entry.
    drv.wait_text(IDC["STARTUP_STATUS"], "[OK] Added to Windows startup")
    assert not drv.flag("enabled", IDC["STARTUP_ADD"]) and drv.flag("enabled", IDC["STARTUP_REMOVE"])

    drv.click(IDC["STARTUP_REMOVE"])
    drv.wait_log_view("Removed from Windows startup.")
    drv.wait_text(IDC["STARTUP_STATUS"], "[STOP] Windows startup disabled")
    control_has_colour(drv, IDC["STARTUP_STATUS"], (210, 0, 0))
    assert reg_value(fx, "KestrelManager") is None
    assert drv.flag("enabled", IDC["STARTUP_ADD"]) and not drv.flag("enabled", IDC["STARTUP_REMOVE"])

    drv.click(IDC["STARTUP_ADD"])
    drv.wait_log_view("Added to Windows startup.")
    drv.wait_text(IDC["STARTUP_STATUS"], "[OK] Added to Windows startup")
    control_has_colour(drv, IDC["STARTUP_STATUS"], (0, 96, 0))
    value = reg_value(fx, "Spoolgate")
    assert value is not None and re.fullmatch(r'"[A-Z]:\\.*spoolgate\.exe" --autostart', value, re.I), value

    # A blank value is no entry (seen at the next refresh, which every log line makes).
    assert reg(fx, "add", RUN_KEY, "/v", "Spoolgate", "/d", "   ", "/f").returncode == 0
    drv.click(IDC["STOP"])
    drv.wait_text(IDC["STARTUP_STATUS"], "[STOP] Windows startup disabled")
    drv.click(IDC["START"])
    drv.wait_text(IDC["STATUS"], "[OK] Server is running")
    reg(fx, "delete", RUN_KEY, "/v", "Spoolgate", "/f")

    # Traditional Chinese: the program restarts itself in Chinese with the server running.
    old_pid, _ = drv.main()
    drv.cmd("tab 1")
    wait(lambda: drv.flag("visible", IDC["LANG_COMBO"]), 10, "the settings page")
    current, languages = drv.combo(IDC["LANG_COMBO"])
    assert languages[current] == "English", languages
    drv.click(IDC["APPLY_LANG"])  # the current language: nothing happens
    time.sleep(1)
    assert app.proc.poll() is None and "Restarting the application" not in drv.log_view()
    drv.combo_select(IDC["LANG_COMBO"], languages.index("繁體中文"))
    drv.click(IDC["APPLY_LANG"])
    assert app.wait_exit(60) == 0  # the old instance quits ...
    wait(lambda: (lambda r: r.startswith("ok") and int(r[3:].split()[0]) != old_pid)(drv.raw("main")), 60,
         "the restarted instance")
    assert drv.text(0) == "Spoolgate - Windows 網路印表機伺服器"
    assert drv.text(IDC["IPP"]).startswith("透過 IPP（IPP Everywhere）分享印表機"), drv.text(IDC["IPP"])
    assert not drv.main()[1]  # --autostart with minimise-to-tray: hidden
    assert app.config()["language"] == "tw"
    drv.wait_text(IDC["STATUS"], "[OK] 伺服器運行中", timeout=60)
    log_view = drv.wait_log_view("伺服器已啟動。")
    log_view = drv.log_view()
    # The stamped line as the log file has it. (The server speaks Traditional Chinese itself
    # now, so the view's own translation of English lines is proven by the unit tests.)
    stamped = re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] 伺服器已啟動。\r?$", log_view, re.M)
    assert stamped, log_view
    assert stamped.group(0).rstrip("\r") in app.log_file_text().splitlines()
    fx.send_raw(port, b"after the restart\n")
    assert fx.wait_jobs(printer, 1)[0] == b"after the restart\n"
    drv.menu_choose(5)
    wait(lambda: not drv.raw("main").startswith("ok"), 30, "the restarted instance to quit")
