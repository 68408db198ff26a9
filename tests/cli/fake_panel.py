#!/usr/bin/env python3
"""A stand-in panel on 127.0.0.1 for the client's tests.

Usage: fake_panel.py SCENARIO.json PORTFILE REQUESTLOG

The scenario file is read again whenever its text changes. It gives the
token, the state answer, the servers with the statuses they pass through after
each action (a step may be {"status": ..., "append": [path, text]}, which also
appends the text to the file, as a server writes its log), canned answers for
given requests and requests whose connection is closed without an answer. A
canned answer may be a list: each request takes the next one, and the last one
repeats. Every request is appended to REQUESTLOG as one JSON line, with the
moment it came ("t", seconds on the system's monotonic clock, the one
time.monotonic() and the client's steady clock read) and, for a state
request, the status each server was given in the answer ("served").

FAKE_PANEL_DELAY_MS holds every answer back that long, as a panel on a busy
machine answers (a scenario's "delayMs" overrides it): the client's watches
must judge by the time they are given, never by how many looks fit into it.
"""
import json
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

scenario_file, port_file, request_log = sys.argv[1:4]
default_delay_ms = int(os.environ.get("FAKE_PANEL_DELAY_MS") or 0)
lock = threading.Lock()
scenario_text = None
scenario = {}
modules = []
served = {}


def reload_scenario():
    global scenario_text, scenario, modules
    with open(scenario_file) as f:
        text = f.read()
    if text == scenario_text:
        return
    scenario_text, scenario = text, json.loads(text)
    served.clear()
    modules = scenario.get("modules", [])
    for m in modules:
        m.setdefault("queue", [])


def module_view(m):
    if m["queue"]:
        step = m["queue"].pop(0)
        if isinstance(step, dict):
            path, text = step["append"]
            with open(path, "a") as f:
                f.write(text)
            step = step["status"]
        m["status"] = step
    return {k: v for k, v in m.items() if k not in ("queue", "steps")}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        came = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        path = self.path[len("/api/"):] if self.path.startswith("/api/") else self.path
        entry = {"method": method, "path": path, "headers": list(self.headers.items()), "body": body, "t": came}
        with lock:
            reload_scenario()
            reply = self.reply(method, path, entry)
            with open(request_log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            delay_ms = scenario.get("delayMs", default_delay_ms)
        if delay_ms:
            time.sleep(delay_ms / 1000)
        if reply is None:
            self.close_connection = True
            self.connection.close()
            return
        self.answer(*reply)

    # The answer to one request as (status, body, type), or None to close the
    # connection without one. Runs under the lock.
    def reply(self, method, path, entry):
        key = method + " " + path
        if self.headers.get("X-WL-Token") != scenario.get("token", ""):
            return 403, "forbidden\n", "text/plain"
        if key in scenario.get("close", []):
            return None
        canned = scenario.get("answers", {}).get(key)
        if isinstance(canned, list):
            n = served.get(key, 0)
            served[key] = n + 1
            canned = canned[min(n, len(canned) - 1)]
        if canned:
            return canned["status"], canned["body"], canned.get("type", "application/json")
        if method == "GET" and path.startswith("state"):
            state = dict(scenario.get("state", {}))
            if modules:
                state["modules"] = [module_view(m) for m in modules]
                entry["served"] = {m["id"]: m["status"] for m in state["modules"]}
            return 200, json.dumps(state), "application/json"
        parts = path.split("/")
        if method == "POST" and parts[0] == "module" and len(parts) == 3:
            m = next((m for m in modules if m["id"] == parts[1]), None)
            if m is None:
                return 400, '{"error":"unknown module"}', "application/json"
            m["queue"] = list(m.get("steps", {}).get(parts[2], []))
            return 200, '{"ok":true}', "application/json"
        if method == "POST" and path == "quit":
            return 200, '{"ok":true}', "application/json"
        return 400, '{"error":"unknown action"}', "application/json"

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Server(ThreadingHTTPServer):
    def server_bind(self):
        # The stock bind looks the host name up, which stalls without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
