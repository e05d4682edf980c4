"""The web listener of the real program: the setup page, the printer list and the guards of
the print API, over loopback."""

import json
import re

CARD = '<section class="card"><div class="badge">'


def _web_server(fx, printers, language):
    ports = fx.free_ports(len(printers) + 1)
    web_port = ports[-1]
    config = fx.config([(p, port, "raw") for p, port in zip(printers, ports)], web_port, language=language)
    server = fx.start_server(config)
    assert server.count(f":{web_port}") >= 1, f"no web setup page line for port {web_port}:\n{server.output()}"
    return server, web_port


def _stop(server):
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"


def test_setup_page_printer_list_and_print_api_guards(fx):
    printers = [fx.add_printer(n) for n in ("sge2e_web_a", "sge2e_web_b", "sge2e_web_c")]
    server, port = _web_server(fx, printers, "en")

    status, headers, body = fx.get(port, "/")
    page = body.decode("utf-8")
    assert status == 200, (status, page[:300])
    assert headers.get("content-type", "").startswith("text/html"), headers
    assert page.count(CARD) == len(printers), f"{page.count(CARD)} printer cards for {len(printers)} printers"
    names = re.findall(r'<section class="card"><div class="badge">.*?</div><h2>(.*?)</h2>', page)
    assert names == printers, names
    assert '<html lang="en">' in page, page[:200]

    status, headers, body = fx.get(port, "/api/printers")
    assert status == 200, (status, body[:300])
    assert headers.get("content-type", "").startswith("application/json"), headers
    assert json.loads(body) == {"printers": [{"name": n} for n in printers]}, body

    status, _, body = fx.http(port, f"OPTIONS /api/print HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                    "Connection: close\r\n\r\n".encode())
    assert status == 405, (status, body)
    assert b"Only POST is supported by /api/print" in body, body

    chunked = (f"POST /api/print?printer={printers[0]} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n").encode()
    status, _, body = fx.http(port, chunked)
    assert status == 411, (status, body)
    # A refused request prints nothing.
    assert fx.jobs(printers[0]) == [], "the chunked request reached the printer"
    _stop(server)


def test_page_language_attribute(fx):
    printer = fx.add_printer("sge2e_web_lang")
    for language, attribute in (("tw", "zh-Hant"), ("zh-cn", "zh-Hans")):
        server, port = _web_server(fx, [printer], language)
        status, _, body = fx.get(port, "/")
        page = body.decode("utf-8")
        assert status == 200, (language, status)
        assert f'<html lang="{attribute}">' in page, (language, page[:200])
        assert page.count(CARD) == 1, (language, page.count(CARD))
        _stop(server)
