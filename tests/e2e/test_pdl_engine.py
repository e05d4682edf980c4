"""PostScript through a GhostPDL engine. Under Wine: the test's own stand-in engine
(fake_ghostpdl.exe, built with the tests) sits in third_party\\ghostpdl beside a copy of
the program. Its pages print through the driver with the diagnostic in the log, its blank
page dropped; when it fails the job is forwarded verbatim. On Linux, where pages cannot be
printed through a driver yet, PostScript keeps its raw path."""

import os
import shutil

import ps_check

PS_JOB = b"%!PS-Adobe-3.0\n%%Pages: 3\nshowpage\n"


def wine_only(fn):
    fn.targets = ("wine",)
    return fn


def native_only(fn):
    fn.targets = ("native",)
    return fn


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


@native_only
def test_linux_keeps_postscript_on_the_raw_path(fx):
    # Ghostscript may well be installed, but its pages could not be printed here.
    printer = "sge2e_pdl_native"
    ports = fx.free_ports(2)
    fx.add_printer(printer)
    server = fx.start_server(fx.config([(printer, ports[0], "render")], ports[1]))
    fx.send_raw(ports[0], PS_JOB)
    assert fx.wait_jobs(printer, 1) == [PS_JOB]
    server.wait_for("Payload is a native printer language (PCL/PostScript) and the GhostPDL engine is not installed; "
                    "forwarding verbatim through the RAW path.")
    server.stop()
