"""TCP ports for test servers that no other process is handed at the same time.

A port that was merely free a moment ago (bind port 0, close) comes from the kernel's
ephemeral range, which every outgoing connection of every program on the machine draws
from too, and another test may get the same number before our server binds it. Here each
process claims whole blocks of ports below the ephemeral range with an exclusive lock on
one lock file per block (a POSIX record lock, which the C++ test support takes on the same
files), and hands out ports of its own blocks only, each checked bindable on 0.0.0.0 and
:: first. A lock ends with its process, however that ends.
"""

import errno
import fcntl
import os
import random
import socket
import threading

# Below the ephemeral range (32768-60999 by default). The Windows tests under Wine use
# 28000-32767 with the same lock files, so natives keep to the part below.
FIRST = 20000
LAST = 27999
BLOCK = 32
LOCK_DIR = os.path.join("/tmp", "spoolgate-test-ports")


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(port):
    """True if the port can be bound on every address a server takes (no SO_REUSEADDR,
    so a port with connections still in TIME_WAIT counts as taken, as it does for a
    server under Wine)."""
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 here: nothing can take the port there either
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


class PortPool:
    """The ports of the blocks this process holds; thread safe."""

    def __init__(self, first=FIRST, last=LAST, block=BLOCK, lock_dir=LOCK_DIR):
        self.first, self.last, self.block, self.lock_dir = first, last, block, lock_dir
        self.lock = threading.Lock()
        self.held = []  # open lock files; closing one would release its block
        self.free = []
        low, high = _ephemeral_range()
        starts = [s for s in range(first, last - block + 2, block) if s + block - 1 < low or s > high]
        if not starts:
            raise RuntimeError(f"no port block in {first}-{last} lies outside the ephemeral range {low}-{high}")
        # A random first block, so that a block just released (its ports maybe still in
        # TIME_WAIT) is not the next one every process tries.
        k = random.randrange(len(starts))
        self.candidates = starts[k:] + starts[:k]

    def _claim_block(self):
        os.makedirs(self.lock_dir, exist_ok=True)
        try:
            os.chmod(self.lock_dir, 0o1777)  # shared by every user's test runs
        except OSError:
            pass
        while self.candidates:
            start = self.candidates.pop(0)
            path = os.path.join(self.lock_dir, f"block-{start}.lock")
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
            except OSError:
                continue
            try:
                os.fchmod(fd, 0o666)
            except OSError:
                pass
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                os.close(fd)
                if e.errno in (errno.EACCES, errno.EAGAIN):
                    continue
                raise
            self.held.append(fd)
            self.free.extend(range(start, start + self.block))
            return True
        return False

    def take(self, count):
        """`count` distinct ports, each bindable now and handed to no one else."""
        with self.lock:
            ports = []
            while len(ports) < count:
                if not self.free and not self._claim_block():
                    raise RuntimeError(f"no free test port block left in {self.first}-{self.last}"
                                       f" (locks in {self.lock_dir})")
                port = self.free.pop(0)
                if _bindable(port):
                    ports.append(port)
            return ports


_pool = None
_pool_lock = threading.Lock()


def free_ports(count):
    """Distinct ports for servers of this process (see the module text)."""
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = PortPool()
    return _pool.take(count)
