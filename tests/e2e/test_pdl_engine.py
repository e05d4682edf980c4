"""PostScript through a GhostPDL engine. Under Wine: the test's own stand-in engine
(fake_ghostpdl.exe, built with the tests) sits in third_party\\ghostpdl beside a copy of
the program. Its pages print through the driver with the diagnostic in the log, its blank
page dropped; when it fails the job is forwarded verbatim. On Linux: Debian's gs on the
search path rasterises PostScript and its pages print as one PDF; PCL, with no PCL engine
installed, is forwarded verbatim."""

import os
import shutil
import signal
import time

import ps_check
from helpers import native_only, wait_until, wine_only

PS_JOB = b"%!PS-Adobe-3.0\n%%Pages: 3\nshowpage\n"


@wine_only
def test_postscript_pages_come_from_the_engine_and_a_failing_engine_goes_raw(fx):
    # The program and its engine folder, apart from the build so other tests see no engine.
    folder = os.path.join(fx.target.root, "with-engine")
    os.makedirs(os.path.join(folder, "third_party", "ghostpdl"))
    exe = fx.target.exe
    shutil.copy(exe, os.path.join(folder, "spoolgate.exe"))
    shutil.copy(os.path.join(os.path.dirname(exe), "fake_ghostpdl.exe"),
                os.path.join(folder, "third_party", "ghostpdl", "gpdl.exe"))
    fx.target.exe = os.path.join(folder, "spoolgate.exe")
    try:
        printer = "sge2e_pdl"
        ports = fx.free_ports(2)
        fx.add_printer(printer)
        config = fx.config([(printer, ports[0], "render")], ports[1])

        server = fx.start_server(config, env_changes={"SPOOLGATE_FAKE_ENGINE": "pages:bwb"})
        fx.send_raw(ports[0], PS_JOB)
        server.wait_for("PCL/PostScript payload detected; rasterising with the GhostPDL engine.", timeout=60)
        server.wait_for("GhostPDL engines found: ", timeout=60)
        _, line = server.wait_for("PDL document rasterised into 2 page(s) with GhostPDL. [engine=", timeout=60)
        assert "gpdl.exe; exit=0, elapsedMs=" in line and line.endswith("; bmpFiles=3; pages=2, blankSkipped=1]"), line
        server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", timeout=60)
        job = fx.wait_jobs(printer, 1)[0]
        assert job.startswith(b"%!PS"), job[:40]
        assert len(ps_check.pages(job)) == 2
        server.stop()

        server = fx.start_server(config, env_changes={"SPOOLGATE_FAKE_ENGINE": "fail"})
        fx.send_raw(ports[0], PS_JOB)
        server.wait_for("GhostPDL rasterisation failed: The GhostPDL engine exited with code 1. fake engine: "
                        "unreadable input.", timeout=60)
        assert fx.wait_jobs(printer, 2)[1] == PS_JOB
        server.stop()
    finally:
        fx.target.exe = exe


# Three A4 pages, the second empty: a block top left, then a bar at the bottom.
PS_PAGES = (b"%!PS-Adobe-3.0\n<< /PageSize [595 842] >> setpagedevice\n"
            b"0 setgray 50 650 200 150 rectfill showpage\n"
            b"showpage\n"
            b"0 setgray 100 80 400 40 rectfill showpage\n")
PCL_JOB = b"\x1bE\x1b&l0O PCL text\x0c\x1bE"


@native_only
def test_linux_rasterises_postscript_with_gs_and_sends_pcl_raw(fx):
    gs = shutil.which("gs")
    if gs is None:
        fx.skip("Ghostscript (gs) is not installed")
    printer = "sge2e_pdl_native"
    ports = fx.free_ports(2)
    fx.add_printer(printer)
    folder = os.path.join(fx.target.spool.root, printer)
    server = fx.start_server(fx.config([(printer, ports[0], "render")], ports[1]))
    fx.send_raw(ports[0], PS_PAGES)
    server.wait_for("PCL/PostScript payload detected; rasterising with the GhostPDL engine.", timeout=60)
    server.wait_for(f"GhostPDL engines found: {gs} [PS]")
    _, line = server.wait_for("PDL document rasterised into 2 page(s) with GhostPDL. [engine=", timeout=60)
    assert f"engine={gs}; exit=0, elapsedMs=" in line and line.endswith("; bmpFiles=3; pages=2, blankSkipped=1]"), line
    server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", timeout=60)
    wait_until(lambda: [n for n in os.listdir(folder) if n.endswith(".pdf")], 30,
               lambda: f"a PDF in {os.listdir(folder)}")
    (name,) = [n for n in os.listdir(folder) if not n.startswith(".")]
    assert name.endswith(".pdf"), name
    with open(os.path.join(folder, name), "rb") as f:
        pages = ps_check.pages(f.read())
    # The 300 dpi rasters land where the source drew (72 dpi here, origin top left).
    assert [(p.width, p.height) for p in pages] == [(595, 842), (595, 842)]
    for page, want in zip(pages, [(50, 42, 250, 192), (100, 722, 500, 762)]):
        box = page.ink_box()
        assert box is not None and all(abs(a - b) <= 2 for a, b in zip(box, want)), (box, want)

    # With no PCL engine installed the choice fails and the job goes verbatim.
    raw_jobs = 0
    if shutil.which("gpcl6") or shutil.which("gpdl"):
        print("    a PCL engine is installed here: the PCL case is not run")
    else:
        fx.send_raw(ports[0], PCL_JOB)
        server.wait_for("GhostPDL rasterisation failed: No GhostPDL/Ghostscript engine found for this payload (needs "
                        "PCL). Install gpdl.exe, gpcl6win64.exe or gswin64c.exe into third_party\\ghostpdl\\ or onto "
                        f"PATH. Engines found: {gs} [PS] Falling back to the RAW path.", timeout=60)
        raw_jobs += 1
        assert fx.wait_jobs(printer, raw_jobs) == [PCL_JOB]
    server.stop()

    # Without any engine on the search path PostScript is forwarded at once.
    server = fx.start_server(fx.config([(printer, ports[0], "render")], ports[1]),
                             env_changes={"PATH": os.path.join(fx.target.root, "no-engines")})
    fx.send_raw(ports[0], PS_JOB)
    server.wait_for("Payload is a native printer language (PCL/PostScript) and the GhostPDL engine is not installed; "
                    "forwarding verbatim through the RAW path.")
    raw_jobs += 1
    assert fx.wait_jobs(printer, raw_jobs)[-1] == PS_JOB
    server.stop()


@native_only
def test_a_stop_ends_an_endless_postscript_job_at_once_and_discards_it(fx):
    if shutil.which("gs") is None:
        fx.skip("Ghostscript (gs) is not installed")
    printer = "sge2e_pdl_stop"
    ports = fx.free_ports(2)
    fx.add_printer(printer)
    server = fx.start_server(fx.config([(printer, ports[0], "render")], ports[1]))
    fx.send_raw(ports[0], b"%!PS-Adobe-3.0\n{} loop\n")
    server.wait_for("PCL/PostScript payload detected; rasterising with the GhostPDL engine.", timeout=60)
    time.sleep(0.5)  # the engine is looping now
    started = time.monotonic()
    code, _ = server.stop(timeout=60)
    took = time.monotonic() - started
    assert code == 0, code
    assert took < 30, f"the stop took {took:.1f} s"  # a hang guard: the engine's own time-out is 300 s
    server.wait_for("The server is stopping; the job was not rasterised and nothing of it was printed.")
    assert fx.jobs(printer) == []  # never sent verbatim


def _engines_in(folder):
    """Our own processes whose command line names `folder` (the job folders of this test)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if folder.encode() in cmdline and state != "Z":
            found.append(int(pid))
    return found


@native_only
def test_a_killed_server_takes_its_engine_along_and_the_next_start_removes_the_job_folder(fx):
    if shutil.which("gs") is None:
        fx.skip("Ghostscript (gs) is not installed")
    printer = "sge2e_pdl_kill"
    ports = fx.free_ports(2)
    fx.add_printer(printer)
    config = fx.config([(printer, ports[0], "render")], ports[1])
    jobs = os.path.join(fx.target.temp, "Spoolgate_pdl_")
    server = fx.start_server(config)
    fx.send_raw(ports[0], b"%!PS-Adobe-3.0\n{} loop\n")
    server.wait_for("PCL/PostScript payload detected; rasterising with the GhostPDL engine.", timeout=60)
    wait_until(lambda: _engines_in(jobs), 30, "the engine to start")
    os.kill(server.proc.pid, signal.SIGKILL)
    server.wait_exit()
    wait_until(lambda: not _engines_in(jobs), 10, lambda: f"the engine to end with the server: {_engines_in(jobs)}")
    left = [n for n in os.listdir(fx.target.temp) if n.startswith("Spoolgate_pdl_")]
    assert len(left) == 1, left  # with the document in it

    server = fx.start_server(config)
    server.wait_for("Removed 1 GhostPDL job folder(s) left by an earlier run.", timeout=60)
    assert not [n for n in os.listdir(fx.target.temp) if n.startswith("Spoolgate_pdl_")]
    server.stop()
