#!/usr/bin/env python3
"""Screenshots of the desktop window's two tabs in English, Traditional and Simplified
Chinese, for checking by eye that every text fits its control and Chinese renders.

    scripts/screenshot-desktop.py [OUT_DIR]      (default: build/desktop-screenshots)

The Windows program runs under Wine on a private Xvfb display, in a private prefix (its
own registry with TrueType CJK font substitutes, the project prefix's drive C) with two
sample printer rows; tests/e2e/desktop_driver.exe switches the tabs. Nothing is printed
and nothing leaves the machine; every process started here is ended by its pid.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "windows")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from helpers import free_ports, wait_until  # noqa: E402
from test_desktop import Driver, start_xvfb  # noqa: E402

# Wine's Tahoma (the default GUI font) links to these for CJK glyphs; mapping them to a
# TrueType CJK font makes Chinese render as Chinese.
FONT_SUBSTITUTES = """REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"SimSun"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
"PMingLiU"="WenQuanYi Micro Hei"
"MingLiU"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"
"Microsoft JhengHei"="WenQuanYi Micro Hei"
"""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "desktop-screenshots"))
    os.makedirs(out, exist_ok=True)
    run([os.path.join(ROOT, "scripts", "install-deps.sh")])
    run(["cmake", "--preset", "windows"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "--target", "spoolgate", "desktop_driver"], cwd=ROOT, stdout=subprocess.DEVNULL)
    shared = os.environ.get("WINEPREFIX", os.path.join(ROOT, "build", "wineprefix"))
    if not os.path.isfile(os.path.join(shared, "system.reg")):
        run([os.path.join(ROOT, "scripts", "wine-prefix")], env=dict(os.environ, WINEPREFIX=shared))

    work = tempfile.mkdtemp(prefix="sg-desktop-shots-")
    xvfb = None
    env = None
    try:
        prefix = os.path.join(work, "prefix")
        os.makedirs(os.path.join(prefix, "dosdevices"))
        os.symlink(os.path.join(os.path.abspath(shared), "drive_c"), os.path.join(prefix, "drive_c"))
        os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
        os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
        for n in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            if os.path.exists(os.path.join(shared, n)):
                shutil.copyfile(os.path.join(shared, n), os.path.join(prefix, n))

        xvfb, display = start_xvfb()
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64", DISPLAY=display,
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        reg = os.path.join(work, "fonts.reg")
        with open(reg, "w") as f:
            f.write(FONT_SUBSTITUTES)
        run(["wine", "regedit", "/S", reg], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        for lang in ("en", "tw", "zh-cn"):
            home = os.path.join(work, "home-" + lang)
            os.makedirs(home)
            p1, p2, web = free_ports(3)
            config = {"printers": [{"printer_name": "Office Laser", "port": p1, "mode": "raw"},
                                   {"printer_name": "Label Printer", "port": p2, "mode": "auto"}],
                      "web_port": web, "language": lang, "minimize_to_tray": True, "enable_lpd": False,
                      "enable_mdns": False}
            with open(os.path.join(home, "config.json"), "w", encoding="utf-8") as f:
                json.dump(config, f, ensure_ascii=False, indent=2)
            app_env = dict(env, SPOOLGATE_HOME="Z:" + home.replace("/", "\\"))
            app = subprocess.Popen([os.path.join(ROOT, "scripts", "wine-run"), os.path.join(BUILD, "spoolgate.exe")],
                                   env=app_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            drv = Driver(os.path.join(BUILD, "spoolgate.exe"), env)
            try:
                wait_until(lambda: drv.raw("main").endswith(" 1") and drv.raw("text 1028").startswith("ok"), 60,
                           "the main window")
                time.sleep(3)  # the automatic start and its log lines
                rect = drv.cmd("rect 0").split()
                left, top, right, bottom = (int(v) for v in rect)
                geometry = f"{right - left}x{bottom - top}+{left}+{top}"
                for tab, name in ((0, "server"), (1, "settings")):
                    drv.cmd(f"tab {tab}")
                    visible_id = 1017 if tab == 0 else 1018
                    wait_until(lambda: drv.flag("visible", visible_id), 20, f"the {name} tab")
                    time.sleep(1)
                    png = os.path.join(out, f"desktop-{lang}-{name}.png")
                    run(["import", "-display", display, "-window", "root", "-crop", geometry, png])
                    print(png)
                # The server tab once more with the server stopped (the longer, red status text).
                drv.cmd("tab 0")
                drv.click(1013)
                wait_until(lambda: not drv.flag("enabled", 1013), 20, "the stopped server")
                time.sleep(1)
                png = os.path.join(out, f"desktop-{lang}-server-stopped.png")
                run(["import", "-display", display, "-window", "root", "-crop", geometry, png])
                print(png)
            finally:
                drv.kill()
                if app.poll() is None:
                    app.kill()
                    app.wait(10)
    finally:
        if env is not None:
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if xvfb is not None and xvfb.poll() is None:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
