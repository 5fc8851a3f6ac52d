#!/usr/bin/env python3
"""A TCP proxy in asyncio that forwards each read DELAY_MS later, in order, in each direction.

    delay_proxy.py LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS

Unlike delay_proxy (C++, a reader and a writer thread per direction), it spends interpreter
time on every read, on the same cores as the two ends: a sender that writes in many small
pieces pays for it here. Prints "ready" once it listens, and each connection's reads per
direction when it ends.
"""
import asyncio
import sys

listen_port, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
delay = float(sys.argv[4]) / 1000.0


async def pipe(reader, writer, counts, name):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def forward():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(forward())
    while True:
        data = await reader.read(65536)
        counts[name] += 1
        await queue.put((loop.time() + delay, data))
        if not data:
            break
    await task


async def handle(reader, writer):
    up_reader, up_writer = await asyncio.open_connection(host, port)
    counts = {"up": 0, "down": 0}
    await asyncio.gather(pipe(reader, up_writer, counts, "up"), pipe(up_reader, writer, counts, "down"),
                         return_exceptions=True)
    print(f"reads up {counts['up']} down {counts['down']}", flush=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
