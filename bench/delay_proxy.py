#!/usr/bin/env python3
"""A TCP proxy that delays every byte by a fixed time in each direction and keeps their order:
a link with a round trip of twice the delay, for benchmarks on a machine without netem.

    delay_proxy.py LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS

Listens on 127.0.0.1:LISTEN_PORT and forwards each connection to TARGET_HOST:TARGET_PORT.
Prints "ready" on standard output once it listens.
"""
import asyncio
import socket
import sys
import time

CHUNK = 256 * 1024
# Bytes held per direction before reading pauses: a link's buffer, not a bound on the delay.
HELD = 64 * 1024 * 1024


async def pipe(reader, writer, delay):
    queue = asyncio.Queue()
    held = 0
    room = asyncio.Event()
    room.set()

    async def send():
        nonlocal held
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            await writer.drain()
            held -= len(data)
            if held < HELD:
                room.set()

    sender = asyncio.ensure_future(send())
    try:
        while True:
            await room.wait()
            data = await reader.read(CHUNK)
            stamp = time.monotonic() + delay
            if not data:
                queue.put_nowait((stamp, None))
                break
            held += len(data)
            if held >= HELD:
                room.clear()
            queue.put_nowait((stamp, data))
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def main():
    listen_port, host, port, delay_ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    delay = delay_ms / 1000.0

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, port)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pipe(client_reader, server_writer, delay), pipe(server_reader, client_writer, delay),
                             return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, limit=CHUNK)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
