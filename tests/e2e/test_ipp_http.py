"""IPP over HTTP on the real program, over loopback: requests on the web port and on the IPP
port, several on one kept connection (length-framed and chunked), and the IPP port's other
answers. (A chunked body that never ends is in test_ipp_hostile.py.)"""

import socket
import struct

import ipp_client as ipp


def ipp_get_printer_attributes(request_id, uri):
    return ipp.request(ipp.GET_PRINTER_ATTRIBUTES, uri, request_id=request_id)


def post(path, body, port, extra=b"", chunk=None):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/ipp\r\n").encode() + extra
    if chunk:
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + ipp.chunk_body(body, chunk)
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def read_answer(stream):
    """One answer framed by its Content-Length from a socket's file: (status, headers, body)."""
    status_line = stream.readline()
    assert status_line.startswith(b"HTTP/1.1 "), f"no answer: {status_line!r}"
    headers = {}
    while True:
        line = stream.readline()
        assert line, "the connection ended inside an answer's head"
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    assert "content-length" in headers, headers
    body = stream.read(int(headers["content-length"]))
    return int(status_line.split()[1]), headers, body


def check_ipp_answer(status, headers, body, request_id):
    assert status == 200, (status, headers, body[:200])
    assert headers.get("content-type") == "application/ipp", headers
    assert len(body) >= 9, body
    assert body[0] in (1, 2), f"IPP version {body[0]}.{body[1]}"
    assert struct.unpack(">I", body[4:8])[0] == request_id, body[:16]
    assert body[8] == 0x01, "the answer starts with its operation attributes"
    assert body[-1] == 0x03, "the answer ends with end-of-attributes"


def _server(fx, name):
    printer = fx.add_printer(name)
    raw, web, ipp = fx.free_ports(3)
    config = fx.config([(printer, raw, "raw")], web, enable_ipp=True, ipp_port=ipp)
    server = fx.start_server(config)
    assert server.count(f"Listening on IPP {ipp}") >= 1, server.output()
    return server, printer, web, ipp


def test_ipp_on_both_ports_on_kept_connections(fx):
    server, printer, web, ipp = _server(fx, "sge2e_ipp_a")
    path = f"/ipp/print/{printer}"
    for port in (web, ipp):
        uri = f"ipp://127.0.0.1:{port}{path}"
        with fx.connect(port, timeout=30) as s, s.makefile("rb") as stream:
            s.sendall(post(path, ipp_get_printer_attributes(1, uri), port))
            status, headers, body = read_answer(stream)
            check_ipp_answer(status, headers, body, 1)
            assert headers.get("connection") == "keep-alive", headers
            # Chunked as CUPS sends, with a document after the attributes, in small chunks.
            s.sendall(post(path, ipp_get_printer_attributes(2, uri) + b"D" * 300, port, chunk=7))
            check_ipp_answer(*read_answer(stream), 2)
            # Two at once, the second with a different case of the name.
            s.sendall(post(path, ipp_get_printer_attributes(3, uri), port, chunk=64)
                      + post(f"/ipp/print/{printer.upper()}", ipp_get_printer_attributes(4, uri), port))
            check_ipp_answer(*read_answer(stream), 3)
            check_ipp_answer(*read_answer(stream), 4)
            s.sendall(post(path, ipp_get_printer_attributes(5, uri), port, extra=b"Connection: close\r\n"))
            status, headers, body = read_answer(stream)
            check_ipp_answer(status, headers, body, 5)
            assert headers.get("connection") == "close", headers
            assert stream.read() == b"", "the connection stayed open after Connection: close"

    status, _, body = fx.http(ipp, post("/ipp/print/sge2e_nobody", ipp_get_printer_attributes(1, "x"), ipp))
    assert status == 404, (status, body)
    status, headers, _ = fx.get(ipp, "/")
    assert status == 302 and headers.get("location", "").startswith("http://"), (status, headers)
    status, _, _ = fx.get(ipp, "/api/printers")
    assert status == 404, "the IPP port serves the setup page's routes"
    status, _, _ = fx.get(web, "/api/printers")
    assert status == 200, "the web port's own routes changed"
    code, out = server.stop()
    assert code == 0, f"exit code {code}\n{out}"
