"""Rendering through the printer driver: text and pictures become printed pages. Under Wine
the program draws with GDI and GDI+ onto Wine's PostScript driver, whose output reaches a
private CUPS queue; Ghostscript shows what the pages hold. The Linux program's PDF pages are
checked in test_render_linux.py."""

import threading
import time

import ps_check
from helpers import check_placed, native_only, post_print, red_blue, render_server, wine_only

TEXT_JOB = "Hello Spoolgate English line\n中文测试行 打印服务器\n\fSecond page here\n".encode("utf-8")


def _one_job(fx, printer, before):
    jobs = fx.wait_jobs(printer, before + 1)
    assert len(jobs) == before + 1, f"{len(jobs)} jobs, expected {before + 1}"
    return jobs[-1]


@wine_only
def test_text_job_with_form_feed_prints_two_pages(fx):
    server, ports, _ = render_server(fx, [("sge2e_render_text", "render")])
    fx.send_raw(ports["sge2e_render_text"], TEXT_JOB)
    server.wait_for("Rendered 2 page(s) through the printer driver to sge2e_render_text.", 60)
    # The driver path reports each step through the server's log.
    for step in ("printer opened", "devmode prepared", "printer DC created", "GDI+ started", "doc started",
                 "geometry queried", "drawing text page", "doc finished"):
        want = 2 if step == "drawing text page" else 1
        assert server.count(f"[render-trace] {step}") == want, (step, server.output())
    ps = _one_job(fx, "sge2e_render_text", 0)
    assert ps.startswith(b"%!PS"), ps[:100]
    pages = ps_check.pages(ps)
    assert len(pages) == 2, f"{len(pages)} pages"
    box = pages[0].ink_box()
    assert box is not None, "the first page is blank"
    # Two lines of 11 pt text from the top left of the printable area.
    # Left-aligned from the top left of the printable area (twice Wine's 18 pt offset),
    # two lines of 11 pt text.
    assert 30 <= box[0] <= 45 and 30 <= box[1] <= 50 and box[3] < 90, box
    assert box[2] > 150, box
    assert pages[1].ink_box() is not None, "the second page is blank"
    text = ps_check.text(ps)
    assert "Hello Spoolgate English line" in text, text
    assert "中文测试行" in text, text
    assert "Second page here" in text, text
    server.stop()


@wine_only
def test_pictures_print_at_natural_size_fit_scale_and_monochrome(fx):
    printer = "sge2e_render_pic"
    server, _, web = render_server(fx, [(printer, "render")])
    png300 = ps_check.png(600, 600, red_blue, dpi=300)
    cases = [
        ("PNG 600 px at 300 dpi", png300, "", 144, 144),
        ("JPEG 600 px at 300 dpi", ps_check.convert(png300, "jpg", "-units", "PixelsPerInch", "-density", "300",
                                                     "-quality", "95"), "", 144, 144),
        ("BMP without resolution", ps_check.bmp(200, 100, lambda x, y: (0, 128, 0)), "", 150, 75),
        ("GIF 192 px", ps_check.convert(ps_check.png(192, 96, lambda x, y: (0, 0, 200)), "gif"), "", 144, 72),
        ("scale=50", png300, "&scale=50", 72, 72),
    ]
    n = 0
    for what, body, query, w, h in cases:
        status, answer = post_print(fx, web, f"printer={printer}{query}", body)
        assert (status, answer) == (200, "OK"), (what, status, answer)
        n += 1
        pages = ps_check.pages(_one_job(fx, printer, n - 1))
        assert len(pages) == 1, (what, len(pages))
        check_placed(pages[0], w, what, h)

    # Transparent pixels print white, not black: left half opaque red, right half clear.
    clear = ps_check.png(200, 100, lambda x, y: (255, 0, 0, 255) if x < 100 else (0, 0, 0, 0), alpha=True)
    assert post_print(fx, web, f"printer={printer}", clear) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_job(fx, printer, n - 1))[0]
    box = page.ink_box()
    assert box is not None and abs((box[2] - box[0]) - 75) <= 2, box
    assert page.px(box[2] + 20, box[1] + 30) == (255, 255, 255), page.px(box[2] + 20, box[1] + 30)

    # Wider than the page: fit shrinks it to the printable width keeping its shape; without
    # fit it runs off the right edge.
    # (It is averaged down to its device size first: the colours must survive that.)
    wide = ps_check.png(3000, 300, lambda x, y: (0, 0, 200) if x < 1500 else (200, 0, 0), dpi=72)
    assert post_print(fx, web, f"printer={printer}", wide) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_job(fx, printer, n - 1))[0]
    box = page.ink_box()
    w, h = box[2] - box[0], box[3] - box[1]
    assert 515 <= w <= 531 and abs(h - w / 10) <= 2, box  # A4 595 pt less Wine's offsets
    middle = (box[1] + box[3]) // 2
    left, right = page.px(box[0] + w // 4, middle), page.px(box[0] + 3 * w // 4, middle)
    assert left[2] > 150 and left[0] < 60, left
    assert right[0] > 150 and right[2] < 60, right
    assert post_print(fx, web, f"printer={printer}&fit=0", wide) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_job(fx, printer, n - 1))[0]
    box = page.ink_box()
    assert box[2] >= page.width - 40 and box[3] - box[1] >= 295, box

    # Monochrome: a colour gradient prints only black and white.
    # Dark columns at both ends mark the picture's extent.
    gradient = ps_check.png(300, 150, lambda x, y: (0, 0, 60) if x < 8 or x >= 292 else (x * 255 // 299, 128, 255 - y),
                            dpi=150)
    assert post_print(fx, web, f"printer={printer}&monochrome=1", gradient) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_job(fx, printer, n - 1))[0]
    box = check_placed(page, 144, "monochrome", 72)
    colours = page.colours_in(box)
    assert colours <= {(0, 0, 0), (255, 255, 255)}, sorted(colours)[:10]
    assert colours == {(0, 0, 0), (255, 255, 255)}, colours
    # The same when the picture is first reduced to its device size.
    assert post_print(fx, web, f"printer={printer}&monochrome=1", wide) == (200, "OK")
    n += 1
    page = ps_check.pages(_one_job(fx, printer, n - 1))[0]
    colours = page.colours_in(page.ink_box())
    assert colours <= {(0, 0, 0), (255, 255, 255)} and (0, 0, 0) in colours, sorted(colours)[:10]

    # Two documents at once: each holds GDI+ while it prints, neither loses its pages.
    answers = []
    threads = [threading.Thread(target=lambda body=body: answers.append(post_print(fx, web, f"printer={printer}",
                                                                                  body)))
               for body in (png300, b"Concurrent text page\n")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert answers == [(200, "OK"), (200, "OK")], answers
    n += 2
    jobs = fx.wait_jobs(printer, n)
    assert all(len(ps_check.pages(ps)) == 1 for ps in jobs[-2:])
    assert any("Concurrent text page" in ps_check.text(ps) for ps in jobs[-2:])
    server.stop()


@wine_only
def test_failures_answer_500_and_print_nothing(fx):
    printer = "sge2e_render_bad"
    server, _, web = render_server(fx, [(printer, "render")])
    status, answer = post_print(fx, web, f"printer={printer}", b"\x89PNG\r\n\x1a\n" + b"\0" * 200)
    assert (status, answer) == (500, "The image payload could not be decoded for rendering."), (status, answer)
    status, answer = post_print(fx, web, f"printer={printer}&font=No%20Such%20Family", b"hello\n")
    assert (status, answer) == (500, "The text payload could not be rendered."), (status, answer)
    status, answer = post_print(fx, web, f"printer={printer}&paper=Postcard", b"hello\n")
    assert (status, answer) == (500, "Unknown paper size: Postcard"), (status, answer)
    # Past the page bound: a page per form feed, or lines flowing over too many printer pages.
    too_many = ("The document has more than 1000 pages, the most this server prints in one job. "
                "Nothing of it was printed.")
    for query, body in (("", b"\f" * (1 << 20)), ("&fontsize=200", b"\n" * 5000 + b"x")):
        status, answer = post_print(fx, web, f"printer={printer}{query}", body)
        assert (status, answer) == (500, too_many), (query, status, answer)
    server.wait_for("HTTP print job failed for sge2e_render_bad: Unknown paper size: Postcard")
    time.sleep(1.5)  # an aborted document would have reached the queue by now
    assert fx.jobs(printer) == [], f"{len(fx.jobs(printer))} job(s) reached the queue"
    server.stop()


@wine_only
def test_paper_orientation_and_copies_reach_the_job(fx):
    printer = "sge2e_render_paper"
    server, _, web = render_server(fx, [(printer, "render")])
    # Wine's PostScript driver lays a custom size out (its bounding box is 100 x 150 mm) but,
    # with its generic printer description, still requests the default medium.
    cases = [
        ("paper=A4", (595, 842), None, "Portrait", "1"),
        ("paper=Letter", (612, 792), None, "Portrait", "1"),
        ("paper=100x150", None, b"%%BoundingBox: 0 0 283 425", "Portrait", "1"),
        ("paper=A4&orientation=landscape", (595, 842), None, "Landscape", "1"),
        ("copies=2", None, None, "Portrait", "2"),
    ]
    for n, (query, size, bbox, orientation, copies) in enumerate(cases):
        assert post_print(fx, web, f"printer={printer}&{query}", b"page text\n") == (200, "OK"), query
        ps = _one_job(fx, printer, n)
        if size is not None:
            assert size in ps_check.page_sizes(ps), (query, ps_check.page_sizes(ps))
        if bbox is not None:
            assert bbox in ps, (query, [l for l in ps.splitlines() if l.startswith(b"%%BoundingBox")])
        assert f"%%Orientation: {orientation}".encode() in ps, (query, orientation)
        assert fx.job_meta(printer)[n]["copies"] == copies, (query, fx.job_meta(printer)[n])
    server.stop()


@wine_only
def test_auto_printer_renders_text_and_pictures(fx):
    printer = "sge2e_render_auto"
    server, ports, web = render_server(fx, [(printer, "auto")])
    # A long paragraph wraps inside the printable width (Wine: 18 pt borders, plus the
    # same again as the text frame's offset): English at spaces, Chinese anywhere.
    paragraph = "Auto mode text " + "wrapping words across the page " * 12 + "自动换行的中文句子" * 12
    fx.send_raw(ports[printer], (paragraph + "\n").encode("utf-8"))
    ps = _one_job(fx, printer, 0)
    text = ps_check.text(ps)
    assert "Auto mode text" in text, text
    assert "wrapping words across the page wrapping" in text.replace("\n", " ").replace("  ", " "), text
    box = ps_check.pages(ps)[0].ink_box()
    assert box[2] <= 595 - 36 + 2, box
    assert box[3] - box[1] > 4 * 11, box  # several lines
    assert post_print(fx, web, f"printer={printer}", ps_check.png(600, 600, red_blue, dpi=300)) == (200, "OK")
    ps = _one_job(fx, printer, 1)
    check_placed(ps_check.pages(ps)[0], 144, "auto PNG", 144)
    server.stop()


@native_only
def test_linux_printer_language_takes_the_raw_way(fx):
    printer = "sge2e_render_native"
    server, ports, _ = render_server(fx, [(printer, "render")])
    # A printer language still takes the raw way without GhostPDL.
    pcl = b"\x1bE\x1b&l0O hello"
    fx.send_raw(ports[printer], pcl)
    assert fx.wait_jobs(printer, 1) == [pcl]
    server.stop()
