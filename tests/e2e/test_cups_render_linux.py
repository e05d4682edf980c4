"""Rendering on Linux with the CUPS spooler (run with --target cups): a rendered job reaches
the queue as one CUPS job of format application/pdf, with the pages of test_render_linux.py;
copies travel as the job's copy count, not as repeated pages. A PDF job arrives as one PDF of
its rasterised pages; one whose page fails after pages went out is cancelled."""

import subprocess

import ps_check
from helpers import post_print
from test_hostile_render_linux import LATE_FAILURE, LATE_FAILURE_PDF
from test_pdf_linux import TWO_PAGES, assert_same_pictures, make_pdf, page_images
from test_render import TEXT_JOB
from test_render_linux import check_text_job


def test_text_job_arrives_as_one_pdf_document(fx):
    printer = fx.add_printer("sge2e_cups_render")
    raw_port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, raw_port, "render")], web_port))
    fx.send_raw(raw_port, TEXT_JOB)
    i, _ = server.wait_for(f"Rendered 2 page(s) through the printer driver to {printer}.", 60)
    assert server.count("[render-trace] spooled as CUPS job ") == 1, server.output()
    jobs = fx.wait_jobs(printer, 1)
    assert len(jobs) == 1, f"{len(jobs)} jobs"
    meta = fx.job_meta(printer)[0]
    assert meta["content_type"] == "application/pdf", meta
    assert meta["title"] == "Spoolgate Render Job", meta
    check_text_job(jobs[0])

    assert post_print(fx, web_port, f"printer={printer}&copies=3", b"three copies\n") == (200, "OK")
    jobs = fx.wait_jobs(printer, 2)
    assert fx.job_meta(printer)[1]["copies"] == "3", fx.job_meta(printer)[1]
    assert len(ps_check.pages(jobs[1])) == 1

    # The queue's default medium is the paper when the job names none.
    cups = fx.target.spool
    r = subprocess.run(["lpadmin", "-h", cups.socket_path, "-p", printer, "-o", "media-default=na_letter_8.5x11in"],
                       capture_output=True, text=True, env=cups._env())
    assert r.returncode == 0, r.stderr
    assert post_print(fx, web_port, f"printer={printer}", b"letter\n") == (200, "OK")
    server.wait_for("[render-trace] paper 215.9x279.4 mm (queue default: na_letter_8.5x11in)")
    page = ps_check.pages(fx.wait_jobs(printer, 3)[2])[0]
    assert (page.width, page.height) == (612, 792), (page.width, page.height)
    server.stop()


def test_pdf_job_arrives_as_its_raster_pages(fx):
    printer = fx.add_printer("sge2e_cups_pdf")
    raw_port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, raw_port, "render")], web_port))
    source = make_pdf(TWO_PAGES)
    assert post_print(fx, web_port, f"printer={printer}&paper=Letter", source) == (200, "OK")
    server.wait_for("PDF document rasterised into 2 page(s) with Poppler.")
    (job,) = fx.wait_jobs(printer, 1)
    assert fx.job_meta(printer)[0]["content_type"] == "application/pdf", fx.job_meta(printer)[0]
    assert page_images(job) == [(2550, 3300), (2550, 3300)], page_images(job)
    assert_same_pictures(job, source)
    server.stop()


def test_pdf_page_failing_after_printed_pages_cancels_the_cups_job(fx):
    """The first pages are already with CUPS when page 8 fails: the job is cancelled, and the
    next job is the queue's only one."""
    printer = fx.add_printer("sge2e_cups_late_failure")
    raw_port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, raw_port, "render")], web_port))
    status, answer = post_print(fx, web_port, f"printer={printer}", LATE_FAILURE_PDF)
    assert status != 200 and answer == LATE_FAILURE, (status, answer)
    assert server.count("[render-trace] drawing image page") >= 4, server.output()[-3000:]
    source = make_pdf(TWO_PAGES)
    assert post_print(fx, web_port, f"printer={printer}&paper=Letter", source) == (200, "OK")
    (job,) = fx.wait_jobs(printer, 1)
    assert page_images(job) == [(2550, 3300), (2550, 3300)], page_images(job)
    server.stop()
    assert len(fx.jobs(printer)) == 1
