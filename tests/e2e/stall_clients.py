#!/usr/bin/env python3
"""Opens COUNT TCP connections to HOST:PORT that stall: a third send nothing, a third half a
hello, a third a whole hello (random keys) and then nothing. Prints one line once all are
opened, then a status line a second, until killed:
  opened connected=N refused=N pending=N
  t=SECONDS open=N closed=N pending=N
"closed" counts connections the other side closed or reset. A connection whose last handshake
packet the server dropped (accept queue full) stays "open" here although the server holds
nothing for it: count what the server holds on the server's side.
  stall_clients.py HOST PORT COUNT
"""
import errno
import os
import resource
import select
import socket
import sys
import time

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

MAGIC = b"ORUN\x04"


def stall_bytes(i):
    kind = i % 3
    if kind == 0:
        return b""
    if kind == 1:
        return MAGIC + os.urandom(10)
    return MAGIC + os.urandom(64)


poller = select.poll()
socks = {}      # fd -> (socket, index)
pending = set()  # fds still connecting
connected = refused = closed = 0


def drop(fd):
    poller.unregister(fd)
    socks.pop(fd)[0].close()
    pending.discard(fd)


def on_connected(fd):
    global connected
    s, i = socks[fd]
    connected += 1
    data = stall_bytes(i)
    try:
        if data:
            s.send(data)
    except OSError:
        pass
    poller.modify(fd, select.POLLIN)


def handle(fd, events):
    """One poll event; returns 'refused', 'closed' or None."""
    s, _ = socks[fd]
    if fd in pending:
        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err == 0 and events & select.POLLOUT:
            pending.discard(fd)
            on_connected(fd)
            return None
        drop(fd)
        return "refused"
    try:
        while True:
            data = s.recv(65536)  # the receiver's own hello, or the end
            if not data:
                break
    except BlockingIOError:
        if not events & (select.POLLHUP | select.POLLERR):
            return None
    except OSError:
        pass
    drop(fd)
    return "closed"


for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    rc = s.connect_ex((host, port))
    fd = s.fileno()
    socks[fd] = (s, i)
    if rc == 0:
        poller.register(fd, select.POLLIN)
        on_connected(fd)
    elif rc == errno.EINPROGRESS:
        pending.add(fd)
        poller.register(fd, select.POLLOUT)
    else:
        socks.pop(fd)
        s.close()
        refused += 1


def pump(timeout_ms):
    global refused, closed
    for fd, events in poller.poll(timeout_ms):
        if fd not in socks:
            continue
        what = handle(fd, events)
        if what == "refused":
            refused += 1
        elif what == "closed":
            closed += 1


# Up to 5 s for the connects to settle; the rest stay pending (a full backlog retries SYNs).
deadline = time.monotonic() + 5
while pending and time.monotonic() < deadline:
    pump(100)
print(f"opened connected={connected} refused={refused} pending={len(pending)}", flush=True)

start = time.monotonic()
last = 0.0
while True:
    pump(200)
    now = time.monotonic()
    if now - last >= 1.0:
        last = now
        print(f"t={int(now - start)} open={len(socks) - len(pending)} closed={closed} pending={len(pending)}",
              flush=True)
