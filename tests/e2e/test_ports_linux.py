"""The harness's own port choice (ports.py) and start_server's handling of a port that is
taken: blocks stay private to the process that locked them until it ends, a port bound
on any address is never handed out, and a server that cannot bind is started again and,
when the port stays taken, reported plainly."""

import os
import socket
import subprocess
import sys
import threading

import ports

HERE = os.path.dirname(os.path.abspath(__file__))


def _run(fx, count):
    """`count` consecutive ports of this process's own (no other test gets them)."""
    run = []
    for _ in range(200):
        p = fx.free_ports(1)[0]
        run = run + [p] if run and p == run[-1] + 1 else [p]
        if len(run) == count:
            return run
    raise AssertionError("no run of consecutive ports")


CHILD = """
import sys
sys.path.insert(0, {here!r})
import ports
pool = ports.PortPool(first={first}, last={last}, block={block}, lock_dir={lock_dir!r})
print(*pool.take({take}), flush=True)
sys.stdin.read()
"""


def _child(first, last, block, lock_dir, take):
    code = CHILD.format(here=HERE, first=first, last=last, block=block, lock_dir=lock_dir, take=take)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    got = [int(v) for v in proc.stdout.readline().split()]
    return proc, got


def test_a_block_stays_with_its_process_until_that_ends(fx):
    first = _run(fx, 8)[0]
    lock_dir = os.path.join(fx.target.root, "locks-private")
    proc, theirs = _child(first, first + 7, 4, lock_dir, 4)
    try:
        assert len(theirs) == 4 and theirs[0] in (first, first + 4), theirs
        ours = ports.PortPool(first=first, last=first + 7, block=4, lock_dir=lock_dir)
        mine = ours.take(4)
        assert sorted(set(mine) | set(theirs)) == list(range(first, first + 8)), (mine, theirs)
        try:
            ours.take(1)
            raise AssertionError("a port of the other process's block was handed out")
        except RuntimeError as e:
            assert "no free test port block left" in str(e), e
    finally:
        proc.stdin.close()
        proc.wait(10)
    # Its lock ended with it: another process gets that block now.
    proc, again = _child(first, first + 7, 4, lock_dir, 4)
    proc.stdin.close()
    proc.wait(10)
    assert again == theirs, (again, theirs)


def test_a_port_bound_on_any_address_is_skipped(fx):
    first = _run(fx, 4)[0]
    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        v4.bind(("0.0.0.0", first + 1))
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::", first + 2))
        pool = ports.PortPool(first=first, last=first + 3, block=4,
                              lock_dir=os.path.join(fx.target.root, "locks-skip"))
        assert pool.take(2) == [first, first + 3]
        try:
            pool.take(1)
            raise AssertionError("a taken port was handed out")
        except RuntimeError:
            pass
    finally:
        v4.close()
        v6.close()


def _holder(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def test_start_server_tries_again_and_then_names_the_taken_port(fx):
    printer = fx.add_printer("sge2e_ports")
    port, web_port = fx.free_ports(2)
    config = fx.config([(printer, port, "raw")], web_port)

    # Taken for good: three tries, then a message that names the port.
    holder = _holder(port)
    try:
        fx.start_server(config)
        raise AssertionError("the server started on a taken port")
    except AssertionError as e:
        text = str(e)
        assert "could not bind its ports (3 tries)" in text and f"Failed to bind RAW port {port}" in text, text
    finally:
        holder.close()
    assert len(fx.servers) == 3

    # A restart on the same ports gets one try: a failure there is the program's.
    holder = _holder(port)
    try:
        fx.start_server(config)
        raise AssertionError("the server started on a taken port")
    except AssertionError as e:
        assert "could not bind its ports (1 tries)" in str(e), str(e)
    finally:
        holder.close()
    assert len(fx.servers) == 4

    # Taken only until the first try failed: the second try starts (fresh ports, so a
    # first start).
    port, web_port = fx.free_ports(2)
    config = fx.config([(printer, port, "raw")], web_port)
    holder = _holder(port)
    before = len(fx.servers)

    def release_after_first_failure():
        while True:
            started = fx.servers[before:]
            if started and started[0].bind_failures():
                holder.close()
                return
            threading.Event().wait(0.05)

    t = threading.Thread(target=release_after_first_failure, daemon=True)
    t.start()
    server = fx.start_server(config)
    t.join(30)
    assert len(fx.servers) - before == 2, len(fx.servers) - before
    fx.send_raw(port, b"after the second try\n")
    assert fx.wait_jobs(printer, 1) == [b"after the second try\n"]
    assert server.stop()[0] == 0
