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


def printer_name(fx, words):
    """A printer name with spaces natively, so that every client percent-encodes its path;
    under Wine the printers are CUPS queues, whose names take no spaces."""
    return " ".join(words) if fx.name == "native" else "_".join(words)


def _tool(name):
    path = shutil.which(name)
    assert path, f"{name} is not installed (scripts/install-deps.sh installs it)"
    return path


def ipp_server(fx, printer, mode="auto", **extra):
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


def _samples(fx):
    """The sample documents' folder, made once in a cache beside the program."""
    return ipp_samples.make(os.path.join(os.path.dirname(fx.target.exe), "e2e-cache"))


def printed_files(fx, printer):
    """What reached the spooler for the printer: native, the directory spooler's finished
    files of any kind; Wine, the capture queue's jobs."""
    if fx.name == "native":
        return spool_files(fx, printer, ".pdf", ".prn", ".ps")
    return fx.target.spool.job_files(printer)


# ---------------------------------------------------------------------------------------
# ipptool


RESULT = re.compile(r"^\s+(.*?)\s+\[(PASS|FAIL|SKIP)\]\s*$")
SUITE = re.compile(r'^"(.+)":$')


def _run_suite(folder, version, uri, suite, document):
    """Runs one suite (-I: on past a failure, so that every fault shows); returns the result
    and [(suite file, test name, PASS|FAIL|SKIP)] (ipptool cuts long names)."""
    r = subprocess.run([_tool("ipptool"), "-V", version, "-t", "-I", "-T", "60", "-f", document, uri, suite],
                       cwd=folder, capture_output=True, text=True, timeout=600)
    results = []
    current = suite
    details = []  # what ipptool says under each failed test
    for line in r.stdout.splitlines():
        m = SUITE.match(line)
        if m:
            current = m.group(1)
        m = RESULT.match(line)
        if m:
            results.append((current, m.group(1), m.group(2)))
            if m.group(2) == "FAIL":
                details.append(line)
        elif details and results and results[-1][2] == "FAIL" and line.startswith("        "):
            details.append(line)
    r.details = "\n".join(details)
    return r, results


def test_ipptool_suites_pass_with_the_print_tests_run(fx):
    printer = printer_name(fx, ("sge2e", "ipp"))
    server, port = ipp_server(fx, printer)
    attrs = ipp_client.printer_attributes(port, printer)
    formats = attrs.get("document-format-supported", [])
    resolutions = sorted({x for x, y, _ in attrs.get("pwg-raster-document-resolution-supported", []) if x == y})
    types = [t for t in attrs.get("pwg-raster-document-type-supported", []) if t in ipp_samples.PWG_TYPES]
    assert resolutions and types, f"no PWG raster resolutions or types: {sorted(attrs)}"
    samples = _samples(fx)
    # The suites and the samples side by side: ipptool reads FILE paths from its working folder.
    run = tempfile.mkdtemp(prefix="ipptool-", dir=fx.target.root)
    for n in os.listdir(samples):
        os.symlink(os.path.join(samples, n), os.path.join(run, n))
    for n in ("ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"):
        shutil.copyfile(os.path.join(SUITES, n), os.path.join(run, n))
    document = "document-a4.pdf" if "application/pdf" in formats else "color.jpg"
    uri = ipp_client.printer_uri(port, printer)

    # IPP/1.1 requests, then IPP/2.0 ones: the IPP Everywhere suite includes the IPP/2.0 one,
    # which includes the IPP/1.1 one.
    summary = []
    everywhere = []
    for version, suite in (("1.1", "ipp-1.1.test"), ("2.0", "ipp-everywhere.test")):
        t0 = time.monotonic()
        r, results = _run_suite(run, version, uri, suite, document)
        summary.append(f"[{suite} at IPP/{version} took {time.monotonic() - t0:.1f} s]")
        for f in dict.fromkeys(f for f, _, _ in results):
            counts = {v: sum(1 for g, _, x in results if g == f and x == v) for v in ("PASS", "FAIL", "SKIP")}
            summary.append(f"{f} at IPP/{version}: {counts['PASS']} passed, {counts['FAIL']} failed, "
                           f"{counts['SKIP']} skipped")
        print("    " + "; ".join(summary[-4:]), flush=True)
        failed = [f"{f}: {n}" for f, n, v in results if v == "FAIL"]
        assert r.returncode == 0 and not failed and results, \
            f"{suite}: exit {r.returncode}, failed {failed}\n{r.details[-12000:]}\n{r.stderr[-2000:]}"
        everywhere = results
    # The suite's own print tests: one per sample of each advertised resolution and type.
    prints = [n for f, n, v in everywhere if f == "ipp-everywhere.test" and n.startswith("Print ") and v == "PASS"]
    wanted = [n for f, n, _ in everywhere if f == "ipp-everywhere.test" and n.startswith("Print ")
              and any(f"@ {d}dpi" in n for d in resolutions)
              and any(t.replace("_", "-") in n for t in types) and "deflate" not in n and "gzip" not in n]
    assert wanted and set(wanted) <= set(prints), f"print tests not run: {sorted(set(wanted) - set(prints))}"
    print(f"    {len(prints)} IPP Everywhere print tests ran ({', '.join(map(str, resolutions))} dpi)")
    # Every one of them reached the spooler (the other suites print a few more).
    wait_until(lambda: len(printed_files(fx, printer)) >= len(prints), 300,
               lambda: f"{len(prints)} printed jobs at the spooler, {len(printed_files(fx, printer))} there")
    code, out = server.stop()
    assert code == 0, out[-3000:]


# ---------------------------------------------------------------------------------------
# CUPS as the client

def _paper(attrs):
    """A paper the printer has that is not its default (A5 where it has it): (PWG name, (w, h) pt)."""
    supported = attrs.get("media-supported", [])
    default = attrs.get("media-default", [None])[0]
    others = [m for m in supported if m != default and re.search(r"_[\d.]+x[\d.]+(mm|in)$", m)]
    assert others, f"no paper besides the default {default}: {supported}"
    name = "iso_a5_148x210mm" if "iso_a5_148x210mm" in others else others[0]
    w, h, unit = re.search(r"_([\d.]+)x([\d.]+)(mm|in)$", name).groups()
    scale = 72 / 25.4 if unit == "mm" else 72
    return name, (float(w) * scale, float(h) * scale)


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


def _job_log(cups):
    """The scheduler's lines about its jobs' filters and backend that say what went wrong."""
    lines = [l for l in _scheduler_log(cups) if "[Job " in l and (l.startswith("E ") or " failed" in l
             or "Error" in l or "ERROR" in l or "exited" in l or "crashed" in l)]
    return "\n".join(lines[-30:])


def _scheduler_log(cups):
    try:
        with open(cups.error_log, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def _passed_through_without_copies(cups, job_id, mime):
    """Whether the scheduler sent its job to our printer as `mime` unconverted and asked for
    no copy count (its IPP backend logs every attribute it sends)."""
    job = [l for l in _scheduler_log(cups) if f"[Job {job_id}] " in l]
    return any(f"FINAL_CONTENT_TYPE={mime}" in l for l in job) and not any(" copies integer " in l for l in job)


def test_a_driverless_cups_queue_prints_pdf_and_jpeg_on_another_paper_twice(fx):
    printer = printer_name(fx, ("sge2e", "ipp", "cups"))
    server, port = ipp_server(fx, printer)
    media, paper = _paper(ipp_client.printer_attributes(port, printer))
    samples = _samples(fx)
    # The filters run as the scheduler's user: our temporary folder must let it pass.
    os.chmod(fx.target.root, 0o755)
    cups = fx.private_cups(extra_conf="MaxLogSize 0\n")
    # CUPS's own IPP backend beside the capture backend (0700: it runs as root, as ours).
    backend = os.path.join(cups.root, "bin", "backend", "ipp")
    shutil.copyfile("/usr/lib/cups/backend/ipp", backend)
    os.chmod(backend, stat.S_IRWXU)
    queue = "sge2e_driverless"
    r = _cups_run(cups, "lpadmin", "-p", queue, "-E", "-v", ipp_client.printer_uri(port, printer), "-m", "everywhere",
                  check=False)
    assert r.returncode == 0, f"lpadmin -m everywhere refused the printer: {r.stderr.strip()}\n" \
                              + cups._tail(cups.error_log, 30)
    jobs = {}
    for name, pages in (("document-a4.pdf", 3), ("color.jpg", 1)):
        out = _cups_run(cups, "lp", "-d", queue, "-n", "2", "-o", f"media={media}",
                        os.path.join(samples, name)).stdout
        jobs[name] = (int(re.search(r"request id is \S+-(\d+)", out).group(1)), pages)

    def completed():
        # A filter or backend that fails stops the queue: no use waiting then.
        state = _cups_run(cups, "lpstat", "-p", queue).stdout
        assert "disabled" not in state, f"the queue stopped: {state}\n" + _job_log(cups)
        listed = _cups_run(cups, "lpstat", "-W", "completed", "-o", queue).stdout
        return all(f"{queue}-{i} " in listed for i, _ in jobs.values()) and listed

    listed = wait_until(completed, 120, lambda: "CUPS to list both jobs completed:\n"
                        + _cups_run(cups, "lpstat", "-W", "all", "-l", "-o", queue).stdout
                        + _job_log(cups))
    print("    " + " | ".join(l.split()[0] for l in listed.splitlines()))
    wait_until(lambda: len(printed_files(fx, printer)) >= 2, 120, "both jobs at the spooler")
    time.sleep(1)
    files = printed_files(fx, printer)
    assert len(files) == 2, files
    notes = []
    for n, (path, (name, (cups_id, pages))) in enumerate(zip(files, jobs.items())):
        count, sizes = _printed_pages(fx, path)
        # Under Wine a copy count reaches the queue as the job's copies, not as repeated pages.
        copies = int(fx.job_meta(printer)[n]["copies"]) if fx.name == "wine" else 1
        # CUPS passes a JPEG the printer takes through unchanged, and then sends no copy count
        # (natively it makes a PDF of it first, with the copies as pages).
        asked = 1 if _passed_through_without_copies(cups, cups_id, "image/jpeg") else 2
        if asked == 1:
            notes.append(f"CUPS sent {name} without a copy count")
        # Every copy asked for, each page on the paper asked for (portrait or turned).
        assert count * copies == asked * pages, \
            f"{name}: {count} page(s) x {copies} copies printed, expected {asked} x {pages} ({path})"
        for w, h in sizes:
            assert all(abs(a - b) <= 2 for a, b in zip(sorted((w, h)), sorted(paper))), \
                f"{name}: a {w} x {h} pt page, expected {media} ({path})"
    if notes:
        print("    " + "; ".join(notes))
    print(f"    both printed on {media}")
    code, out = server.stop()
    assert code == 0, out[-3000:]
