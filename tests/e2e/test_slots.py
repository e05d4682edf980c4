"""Connection slots under slow and idle clients: one address that trickles RAW jobs that never
end and others that hold web heads open cannot hold back another client's job or the setup
page, and the program stops within a bounded time whatever its clients do."""

import os
import socket
import threading
import time

from helpers import wait_until


def _connect_from(address, port, timeout=10):
    """A loopback connection from the source address `address` (any 127.x.y.z)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


class _Trickle:
    """Sends one byte every 0.5 s on each socket until stopped: never quiet for a time-out."""

    def __init__(self, sockets):
        self.sockets = list(sockets)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.5):
            for s in self.sockets:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join(5)
        for s in self.sockets:
            s.close()


def test_trickling_and_idle_clients_cannot_hold_back_printing_the_setup_page_or_stop(fx):
    printer = fx.add_printer("sge2e_slots")
    port, web_port = fx.free_ports(2)
    server = fx.start_server(fx.config([(printer, port, "raw")], web_port))

    held = []
    # Sixteen RAW jobs from one address that never end: it runs its share, the rest wait.
    # (127.0.0.1 is this machine's own address, which the LPD relay uses: it has no share.)
    for _ in range(16):
        s = _connect_from("127.0.0.6", port)
        s.sendall(b"never ends")
        held.append(s)
    # Web heads that never end from a second address, idle web connections from a third.
    for _ in range(8):
        s = _connect_from("127.0.0.3", web_port)
        s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
        held.append(s)
    for _ in range(2):
        held.append(_connect_from("127.0.0.5", web_port))
    trickle = _Trickle(held)
    try:
        wait_until(lambda: server.count("Client connected: 127.0.0.6 ->") >= 8, 20, interval=0.1)
        time.sleep(1.0)
        running = server.count("Client connected: 127.0.0.6 ->")
        assert running == 8, f"{running} of the sixteen endless jobs run\n{server.output()}"

        # A job from another address prints at once ...
        payload = os.urandom(64 * 1024)
        with _connect_from("127.0.0.2", port) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        jobs = fx.wait_jobs(printer, 1, timeout=20)
        assert jobs == [payload], f"{[len(j) for j in jobs]} bytes printed, {len(payload)} sent"
        server.wait_for("Client connected: 127.0.0.2 ->")

        # ... and the setup page answers a fourth address.
        with _connect_from("127.0.0.4", web_port, timeout=10) as s:
            s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\n\r\n".encode())
            answer = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                answer += b
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]

        # Stop ends within its grace period (10 s) plus a little, though every client still sends.
        started = time.monotonic()
        server.request_stop()
        code = server.wait_exit(timeout=60)
        took = time.monotonic() - started
    finally:
        trickle.close()
    out = server.output().splitlines()
    assert code == 0, f"exit code {code}\n" + "\n".join(out)
    assert took < 25, f"stop took {took:.1f} s"
    print(f"    stop with 26 endless clients took {took:.1f} s")
    discarded = sum(1 for l in out if "Job from 127.0.0.6 was discarded: the server stopped before" in l)
    assert discarded == 8, "\n".join(out)
    assert out[-1].endswith("Server stopped."), "\n".join(out)
    assert len(fx.jobs(printer)) == 1, "a job cut off by the stop was printed"
