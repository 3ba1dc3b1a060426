#!/usr/bin/env python3
"""A small HTTP/1.1 server the URL collector and HTTP client tests run against.

    http_peer.py [--host 127.0.0.1] [--cert C --key K]

Prints "listening PORT" once it accepts connections; stops on SIGTERM.
Paths:
  /status/N            answers status N with the body "status N"
  /bytes/N             N bytes of "x" with a Content-Length
  /stream/N            N bytes of "x", chunked, no length
  /echo                {"method", "path", "headers": [[name, value], ...], "body"}
  /redirect/N          N more redirects (302 to /redirect/N-1), then /echo
  /redirect-to?url=U   302 to U (code=C for another status)
  /stall-headers       reads the request and never answers
  /stall-body          sends headers and 1 of 100 bytes, then stalls
  /stats               {"connections": accepted, "requests": answered}
"""
import argparse
import json
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

stats = {"connections": 0, "requests": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        with lock:
            stats["connections"] += 1
        super().setup()

    def reply(self, status, body=b"", ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        with lock:
            stats["requests"] += 1
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        head, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        if head == "status":
            code = int(arg)
            self.reply(code, b"" if code == 204 else f"status {code}".encode())
        elif head == "bytes":
            self.reply(200, b"x" * int(arg))
        elif head == "stream":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = int(arg)
            while left > 0:
                n = min(left, 65536)
                self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
        elif head == "echo":
            doc = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("latin-1")}
            self.reply(200, json.dumps(doc).encode(), "application/json")
        elif head == "redirect":
            n = int(arg)
            self.reply(302, extra=[("Location", f"/redirect/{n - 1}" if n > 0 else "/echo")])
        elif head == "redirect-to":
            code = int(query.get("code", ["302"])[0])
            self.reply(code, extra=[("Location", query["url"][0])])
        elif head == "stall-headers":
            time.sleep(3600)
        elif head == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(3600)
        elif head == "stats":
            with lock:
                self.reply(200, json.dumps(stats).encode(), "application/json")
        else:
            self.reply(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.handle_error = lambda *_: None  # refused handshakes, clients gone
    ThreadingHTTPServer.request_queue_size = 256
    server = ThreadingHTTPServer((a.host, 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        # The handshake runs on the connection's own thread, not in accept.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
