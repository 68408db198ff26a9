#!/usr/bin/env python3
"""A stand-in remote server panel over HTTPS on 127.0.0.1.

Usage: fake_server_panel.py CERT KEY ANSWERS.json PORTFILE REQUESTLOG

ANSWERS.json maps "METHOD /path" (no query) to {"status": N, "body": text or
JSON value, "body_base64": bytes, "headers": {...}}; a JSON body is sent as it is written. A path
with no entry gets the envelope {"ok": false, "error": "No such endpoint"}
with status 404. The file is read again on every request, so a test can
change the answers while the server runs. FAKE_PANEL_PORT picks the port. Every request that reaches the
server is appended to REQUESTLOG as one JSON line: method, path, query,
headers and body. A client that drops the handshake never gets that far.
"""
import base64
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

cert, key, answers_file, port_file, request_log = sys.argv[1:6]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        parts = urlsplit(self.path)
        with lock, open(request_log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                "headers": {k: v for k, v in self.headers.items()}, "body": body}) + "\n")
        with open(answers_file) as f:
            answers = json.load(f)
        a = answers.get(self.command + " " + parts.path,
                        {"status": 404, "body": {"ok": False, "error": "No such endpoint"}})
        data = a.get("body", "")
        data = data if isinstance(data, str) else json.dumps(data)
        data = base64.b64decode(a["body_base64"]) if "body_base64" in a else data.encode()
        self.send_response(a.get("status", 200))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = handle_any


# FAKE_PANEL_PORT keeps a port across a restart (a changed certificate).
server = ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("FAKE_PANEL_PORT", "0"))), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
