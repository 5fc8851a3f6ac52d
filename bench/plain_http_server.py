#!/usr/bin/env python3
"""A plain HTTP server, nothing sealed, as a browser's baseline beside Zuvo's page:

    plain_http_server.py ADDRESS PORT FILE SAVE_AS

GET / a blank page; GET /file FILE's bytes; PUT /up?at=OFFSET writes the body into SAVE_AS at
that offset (so 1 MiB pieces, in any order, make the same file). Prints "ready" once it listens.
"""
import http.server
import os
import shutil
import socket
import sys

address, port, served, save_as = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
PAGE = b"<!doctype html><meta charset=utf-8><title>plain</title><input type=file id=pick>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go in separate writes: without this, each answer waits for a delayed ack.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"", kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/":
            return self._answer(200, PAGE, "text/html; charset=utf-8")
        if self.path != "/file":
            return self._answer(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(served)))
        self.end_headers()
        with open(served, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)

    def do_PUT(self):
        if not self.path.startswith("/up?at="):
            return self._answer(404)
        at = int(self.path[len("/up?at="):])
        left = int(self.headers["Content-Length"])
        out = os.open(save_as, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece:
                    break
                os.pwrite(out, piece, at)
                at += len(piece)
                left -= len(piece)
        finally:
            os.close(out)
        self._answer(200, b"{}", "application/json")


server = http.server.ThreadingHTTPServer((address, port), Handler)
print("ready", flush=True)
server.serve_forever()
