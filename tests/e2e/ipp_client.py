"""A small IPP client for the end-to-end tests: requests built attribute by attribute (so a
test can also build malformed ones), answers decoded into plain Python values, and one
POST over loopback with either a Content-Length or chunked body."""

import socket
import struct
import urllib.parse

# Value tags (RFC 8010 section 3.5.2).
INTEGER, BOOLEAN, ENUM = 0x21, 0x22, 0x23
OCTET, DATETIME, RESOLUTION, RANGE = 0x30, 0x31, 0x32, 0x33
BEG_COLLECTION, END_COLLECTION, MEMBER_NAME = 0x34, 0x37, 0x4A
TEXT, NAME, KEYWORD, URI, CHARSET, LANGUAGE, MIME = 0x41, 0x42, 0x44, 0x45, 0x47, 0x48, 0x49
OUT_OF_BAND = (0x10, 0x12, 0x13)  # unsupported, unknown, no-value

OPERATION_GROUP, JOB_GROUP, END_GROUP, PRINTER_GROUP, UNSUPPORTED_GROUP = 0x01, 0x02, 0x03, 0x04, 0x05

PRINT_JOB, VALIDATE_JOB, CREATE_JOB, SEND_DOCUMENT = 0x0002, 0x0004, 0x0005, 0x0006
CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_JOBS, GET_PRINTER_ATTRIBUTES = 0x0008, 0x0009, 0x000A, 0x000B


def attr(tag, name, value):
    """One attribute with one value: bytes are sent as they are, str as UTF-8, int as four bytes."""
    if isinstance(value, bool):
        data = b"\x01" if value else b"\x00"
    elif isinstance(value, int):
        data = struct.pack(">i", value)
    elif isinstance(value, str):
        data = value.encode("utf-8")
    else:
        data = bytes(value)
    n = name.encode("utf-8")
    return struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(data)) + data


def printer_uri(port, printer, host="127.0.0.1"):
    return f"ipp://{host}:{port}/ipp/print/{urllib.parse.quote(printer, safe='')}"


def request(operation, uri, extra_operation=b"", job=b"", request_id=1, version=(2, 0), user="e2e"):
    """The head of a request: the attributes every operation needs, then the rest."""
    body = struct.pack(">BBHI", version[0], version[1], operation, request_id) + bytes([OPERATION_GROUP])
    body += attr(CHARSET, "attributes-charset", "utf-8") + attr(LANGUAGE, "attributes-natural-language", "en")
    body += attr(URI, "printer-uri", uri) + attr(NAME, "requesting-user-name", user) + extra_operation
    if job:
        body += bytes([JOB_GROUP]) + job
    return body + bytes([END_GROUP])


def decode(data):
    """(version, status, request id, [(group tag, {name: [values]})], data after the attributes).
    Values: int, bool, str, bytes, (x, y, units) for resolutions, (lo, hi) for ranges, dict for
    collections, None for out-of-band values."""
    if len(data) < 9:
        raise ValueError(f"IPP answer of {len(data)} bytes")
    major, minor, status, rid = struct.unpack(">BBHI", data[:8])
    pos = 8
    groups = []
    current = None
    last_name = None

    def value(tag, raw):
        if tag in (INTEGER, ENUM):
            return struct.unpack(">i", raw)[0]
        if tag == BOOLEAN:
            return raw != b"\x00"
        if tag == RESOLUTION:
            return struct.unpack(">iib", raw)
        if tag == RANGE:
            return struct.unpack(">ii", raw)
        if tag in OUT_OF_BAND:
            return None
        if 0x40 <= tag <= 0x5F:
            return raw.decode("utf-8", "replace")
        return raw

    def read_one():
        nonlocal pos
        tag = data[pos]
        nlen = struct.unpack(">H", data[pos + 1:pos + 3])[0]
        name = data[pos + 3:pos + 3 + nlen].decode("utf-8", "replace")
        pos += 3 + nlen
        vlen = struct.unpack(">H", data[pos:pos + 2])[0]
        raw = data[pos + 2:pos + 2 + vlen]
        pos += 2 + vlen
        return tag, name, raw

    def collection():
        members = {}
        member = None
        while True:
            tag, _, raw = read_one()
            if tag == END_COLLECTION:
                return members
            if tag == MEMBER_NAME:
                member = raw.decode("utf-8", "replace")
                members[member] = []
                continue
            members[member].append(collection() if tag == BEG_COLLECTION else value(tag, raw))

    while pos < len(data):
        tag = data[pos]
        if tag < 0x10:
            pos += 1
            if tag == END_GROUP:
                return (major, minor), status, rid, groups, data[pos:]
            current = {}
            groups.append((tag, current))
            continue
        tag, name, raw = read_one()
        v = collection() if tag == BEG_COLLECTION else value(tag, raw)
        if name:
            last_name = name
            current[name] = [v]
        else:
            current[last_name].append(v)
    raise ValueError("IPP answer without end-of-attributes")


def first_group(groups, tag):
    for t, attrs in groups:
        if t == tag:
            return attrs
    return {}


def chunk_body(body, piece=65536):
    """The body in chunked transfer coding: pieces of `piece` bytes, then the last chunk."""
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece)) + b"0\r\n\r\n"


def post(port, path, body, chunked=False, timeout=60, host="127.0.0.1"):
    """One POST of application/ipp; returns (HTTP status, answer body). Closes after it."""
    head = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/ipp\r\n"
            "Connection: close\r\n")
    if chunked:
        payload = chunk_body(body)
        head += "Transfer-Encoding: chunked\r\n\r\n"
    else:
        payload = body
        head += f"Content-Length: {len(body)}\r\n\r\n"
    with socket.create_connection((host, port), timeout=timeout) as s:
        try:
            s.sendall(head.encode() + payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused early: the answer may still be there to read
        return read_response(s)


def read_response(s):
    """Reads one HTTP answer (Content-Length, chunked or to the close); (status, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            raise ConnectionError(f"connection closed before an answer: {buf[:200]!r}")
        buf += b
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if status == 100:
        return read_response_after(s, rest)
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            b = s.recv(65536)
            if not b:
                break
            rest += b
        return status, rest[:n]
    if headers.get("transfer-encoding", "").lower() == "chunked":
        out = b""
        while True:
            while b"\r\n" not in rest:
                rest += s.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += s.recv(65536)
            out += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return status, out
    while True:
        b = s.recv(65536)
        if not b:
            return status, rest
        rest += b


def read_response_after(s, buffered):
    """The final answer after an interim 100 Continue whose head was already read."""
    class Replay:
        def __init__(self):
            self.pending = buffered

        def recv(self, n):
            if self.pending:
                out, self.pending = self.pending[:n], self.pending[n:]
                return out
            return s.recv(n)
    return read_response(Replay())


def call(port, printer, operation, extra_operation=b"", job=b"", document=b"", chunked=False, timeout=60):
    """Sends one operation to a printer; returns (status, groups) of its IPP answer."""
    body = request(operation, printer_uri(port, printer), extra_operation, job) + document
    http_status, answer = post(port, "/ipp/print/" + urllib.parse.quote(printer, safe=""), body, chunked, timeout)
    assert http_status == 200, (http_status, answer[:200])
    _, status, _, groups, _ = decode(answer)
    return status, groups


def printer_attributes(port, printer):
    status, groups = call(port, printer, GET_PRINTER_ATTRIBUTES)
    assert status < 0x100, f"Get-Printer-Attributes answered 0x{status:04x}"
    return first_group(groups, PRINTER_GROUP)
