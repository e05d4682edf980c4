"""The IPP printers as real clients see them: Debian's ipptool runs its own IPP/1.1, IPP/2.0
and IPP Everywhere suites against a printer of the program (with the sample documents the
print tests need, so they run), and a private cupsd builds a driverless queue from the
printer's own attributes and prints a PDF and a JPEG on a paper that is not the default,
twice each, which arrive rendered at the program's spooler.

Natively the printed pages are the directory spooler's PDF files (read with pdfinfo); under
Wine they are the capture queue's PostScript from Wine's driver (read with Ghostscript)."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import time

import ipp_client
import ipp_samples
import ps_check
from helpers import spool_files, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SUITES = "/usr/share/cups/ipptool"
PRINTER = "sge2e ipp"  # a space, so every client percent-encodes the path


def _tool(name):
    path = shutil.which(name)
    assert path, f"{name} is not installed (scripts/install-deps.sh installs it)"
    return path


def ipp_server(fx, printer=PRINTER, mode="auto", **extra):
    """The program with one printer on a RAW port and on its IPP port; returns
    (server, IPP port)."""
    fx.add_printer(printer)
    raw, web, ipp = fx.free_ports(3)
    server = fx.start_server(fx.config([(printer, raw, mode)], web, enable_ipp=True, ipp_port=ipp, **extra))
    wait_until(lambda: _answers(ipp, printer), 30, f"an IPP answer on port {ipp}")
    return server, ipp


def _answers(port, printer):
    try:
        return ipp_client.printer_attributes(port, printer)
    except (OSError, ValueError):
        return None


def printed_files(fx, printer):
    """What reached the spooler for the printer: native, the directory spooler's finished
    files of any kind; Wine, the capture queue's jobs."""
    if fx.name == "native":
        return spool_files(fx, printer, ".pdf", ".prn", ".ps")
    return fx.target.spool.job_files(printer)


# ---------------------------------------------------------------------------------------
# ipptool


RESULT = re.compile(r"^\s+(.*?)\s+\[(PASS|FAIL|SKIP)\]\s*$")


def _run_suite(folder, version, uri, suite, document):
    r = subprocess.run([_tool("ipptool"), "-V", version, "-t", "-T", "60", "-f", document, uri, suite],
                       cwd=folder, capture_output=True, text=True, timeout=600)
    results = [(m.group(1), m.group(2)) for m in map(RESULT.match, r.stdout.splitlines()) if m]
    return r, results


def test_ipptool_suites_pass_with_the_print_tests_run(fx):
    server, port = ipp_server(fx)
    attrs = ipp_client.printer_attributes(port, PRINTER)
    formats = attrs.get("document-format-supported", [])
    resolutions = sorted({x for x, y, _ in attrs.get("pwg-raster-document-resolution-supported", []) if x == y})
    assert resolutions, f"no pwg-raster-document-resolution-supported: {sorted(attrs)}"
    # One resolution (the lowest) keeps the run short; every colour space runs at it.
    samples = ipp_samples.make(os.path.join(os.path.dirname(fx.target.exe), "e2e-cache"), resolutions[:1],
                               attrs.get("pwg-raster-document-type-supported", []))
    # The suites and the samples side by side: ipptool reads FILE paths from its working folder.
    run = tempfile.mkdtemp(prefix="ipptool-", dir=fx.target.root)
    for n in os.listdir(samples):
        os.symlink(os.path.join(samples, n), os.path.join(run, n))
    for n in ("ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"):
        shutil.copyfile(os.path.join(SUITES, n), os.path.join(run, n))
    document = "document-a4.pdf" if "application/pdf" in formats else "color.jpg"
    uri = ipp_client.printer_uri(port, PRINTER)

    summary = []
    printed = 0
    for version, suite in (("1.1", "ipp-1.1.test"), ("2.0", "ipp-2.0.test"), ("2.0", "ipp-everywhere.test")):
        r, results = _run_suite(run, version, uri, suite, document)
        failed = [n for n, v in results if v == "FAIL"]
        assert r.returncode == 0 and not failed and results, \
            f"{suite}: exit {r.returncode}, failed {failed}\n{r.stdout[-6000:]}\n{r.stderr[-2000:]}"
        counts = {v: sum(1 for _, x in results if x == v) for v in ("PASS", "SKIP")}
        summary.append(f"{suite} -V {version}: {len(results)} ran, {counts['PASS']} passed, "
                       f"{counts['SKIP']} skipped")
        if suite == "ipp-everywhere.test":
            # The suite's own print tests: one per sample file the printer's types and resolution ask for.
            prints = [n for n, v in results if n.startswith("Print ") and v == "PASS"]
            skipped = [n for n, v in results if n.startswith("Print ") and "dpi" in n and v == "SKIP"
                       and f"@ {resolutions[0]}dpi" in n and "deflate" not in n and "gzip" not in n]
            assert prints and not skipped, f"print tests skipped: {skipped}\n{r.stdout[-3000:]}"
            printed = len(prints)
    print("    " + "; ".join(summary))
    print(f"    {printed} IPP Everywhere print tests ran at {resolutions[0]} dpi")
    # Every accepted print reached the spooler (ipp-1.1 and 2.0 print and cancel a few more).
    wait_until(lambda: len(printed_files(fx, PRINTER)) >= printed, 240,
               lambda: f"{printed} printed jobs at the spooler, {len(printed_files(fx, PRINTER))} there")
    code, out = server.stop()
    assert code == 0, out[-3000:]


# ---------------------------------------------------------------------------------------
# CUPS as the client

A5 = (419.5, 595.3)  # points


def _cups_run(cups, *cmd, check=True):
    r = subprocess.run([cmd[0], "-h", cups.socket_path, *cmd[1:]], capture_output=True, text=True,
                       env=cups._env(), timeout=120)
    if check:
        assert r.returncode == 0, f"{cmd}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def _pdf_pages(data):
    """(page count, [(width, height) in points]) of a PDF, from pdfinfo."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([_tool("pdfinfo"), "-f", "1", "-l", "9999", f.name], capture_output=True,
                             text=True, check=True).stdout
    count = int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))
    sizes = [(float(w), float(h)) for w, h in re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", out, re.M)]
    return count, sizes


def _printed_pages(fx, path):
    """(page count, [(width, height) in points]) of one printed job."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"%PDF"):
        return _pdf_pages(data)
    assert data.lstrip().startswith(b"%!PS"), f"{path}: neither PDF nor PostScript: {data[:60]!r}"
    pages = ps_check.pages(data)
    return len(pages), [(p.width, p.height) for p in pages]


def test_a_driverless_cups_queue_prints_pdf_and_jpeg_on_a5_twice(fx):
    server, port = ipp_server(fx)
    samples = ipp_samples.make(os.path.join(os.path.dirname(fx.target.exe), "e2e-cache"), [300], [])
    cups = fx.private_cups()
    # CUPS's own IPP backend beside the capture backend (0700: it runs as root, as ours).
    backend = os.path.join(cups.root, "bin", "backend", "ipp")
    shutil.copyfile("/usr/lib/cups/backend/ipp", backend)
    os.chmod(backend, stat.S_IRWXU)
    queue = "sge2e_driverless"
    r = _cups_run(cups, "lpadmin", "-p", queue, "-E", "-v", ipp_client.printer_uri(port, PRINTER), "-m", "everywhere",
                  check=False)
    assert r.returncode == 0, f"lpadmin -m everywhere refused the printer: {r.stderr.strip()}\n" \
                              + cups._tail(cups.error_log, 30)
    jobs = {}
    for name, pages in (("document-a4.pdf", 3), ("color.jpg", 1)):
        out = _cups_run(cups, "lp", "-d", queue, "-n", "2", "-o", "media=iso_a5_148x210mm",
                        os.path.join(samples, name)).stdout
        jobs[name] = (int(re.search(r"request id is \S+-(\d+)", out).group(1)), pages)

    def completed():
        listed = _cups_run(cups, "lpstat", "-W", "completed", "-o", queue).stdout
        return all(f"{queue}-{i} " in listed for i, _ in jobs.values()) and listed

    listed = wait_until(completed, 120, lambda: "CUPS to list both jobs completed:\n"
                        + _cups_run(cups, "lpstat", "-W", "all", "-l", "-o", queue).stdout
                        + cups._tail(cups.error_log, 20))
    print("    " + " | ".join(l.split()[0] for l in listed.splitlines()))
    files = wait_until(lambda: len(printed_files(fx, PRINTER)) >= 2 and printed_files(fx, PRINTER), 120,
                       "both jobs at the spooler")
    time.sleep(1)
    files = printed_files(fx, PRINTER)
    assert len(files) == 2, files
    for path, (name, (_, pages)) in zip(files, jobs.items()):
        count, sizes = _printed_pages(fx, path)
        # Two copies of every page, each on A5 (portrait or turned), not on the default paper.
        assert count == 2 * pages, f"{name}: {count} pages printed, expected {2 * pages} ({path})"
        for w, h in sizes:
            assert sorted((round(w), round(h))) == sorted((round(A5[0]), round(A5[1]))), \
                f"{name}: a {w} x {h} pt page, expected A5 ({path})"
    code, out = server.stop()
    assert code == 0, out[-3000:]
