#!/usr/bin/env python3
"""A small Docker Engine API server for the tests, backed by real processes.

It speaks the published wire format: version-prefixed paths ("/v1.43/..."), JSON bodies,
exec create/inspect/start and container kill, the connection take-over of an attached exec
start ("Upgrade: tcp" answered by "101 UPGRADED", then the raw stream) and the 8-byte frame
headers of the multiplexed stream (one frame per chunk the command writes, stdout as stream 1
and stderr as stream 2).

Containers are described by a JSON file:
  {"ka": {"state": "running",            # or "exited"
          "id": "0123abcd...",           # optional; the name is the id when missing
          "exec_prefix": ["nsenter", "--net=/proc/42/ns/net", "--"],  # put before every Cmd
          "env": {"PATH": "/some/bin:/usr/bin:/bin"},                 # environment of execs
          "main_pid": 42,                # the process a container kill signals, or
          "main_pid_file": "/run/keepalived.pid",  # read at every kill, or
          "main": ["sleep", "infinity"]}}          # started with the server
Every request is appended as one JSON line to the --log file:
  {"method": "POST", "path": "/v1.43/containers/ka/exec", "query": "", "body": {...}, "upgrade": false}

A hostile Engine, for the tests of the client's bounds: while the --misbehave file exists,
every POST (or only those of "route": "exec" for exec create, "start" for exec start, "kill"
for container kill) is answered as it says, read anew for every request:
  {"mode": "hang"}                     # take the request, never answer, until the client goes
  {"mode": "endless"}                  # an answer without end: 101 and stream frames for an
                                       # attached start, 200 and a body for the others
  {"mode": "endless-headers"}          # a status line, then header lines without end
  {"mode": "huge-error", "bytes": N}   # 500 with {"message": N bytes} (default 30 MiB)
  {"mode": "...", "route": "start"}

Usage:
  engine_server.py --containers FILE --log FILE (--unix PATH | --tcp 127.0.0.1:0)
                   [--tls-cert F --tls-key F [--tls-client-ca F]] [--ready FILE]
                   [--misbehave FILE]
--ready gets {"port": N} once the server accepts connections.
"""

import argparse
import http.server
import json
import os
import re
import secrets
import selectors
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import urllib.parse

STATE = {"containers": {}, "execs": {}, "log": None, "lock": threading.Lock(), "mains": [],
         "misbehave": None}
VERSIONED = re.compile(r"^/v(\d+\.\d+)(/.*)$")


def find_container(name):
    for key, c in STATE["containers"].items():
        if name == key or name == c.get("id", key):
            return key, c
    return None, None


def frame(stream, data):
    return struct.pack(">BxxxL", stream, len(data)) + data


def misbehaviour(route):
    """What the --misbehave file asks of a request to `route`, or None."""
    if not STATE["misbehave"]:
        return None
    try:
        with open(STATE["misbehave"], encoding="utf-8") as f:
            how = json.load(f)
    except (OSError, ValueError):
        return None
    wanted = how.get("route")
    if wanted is None:
        return how
    kinds = {"exec": r"^/containers/[^/]+/exec$", "start": r"^/exec/[^/]+/start$",
             "kill": r"^/containers/[^/]+/kill$"}
    return how if re.match(kinds[wanted], route) else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "engine-test"

    def address_string(self):
        return "unix" if not isinstance(self.client_address, tuple) else self.client_address[0]

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path.split("?", 1)[0],
            "query": self.path.split("?", 1)[1] if "?" in self.path else "",
            "body": body,
            "upgrade": self.headers.get("Upgrade"),
            "content_type": self.headers.get("Content-Type"),
        }
        with STATE["lock"]:
            with open(STATE["log"], "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, payload=None):
        data = b"" if payload is None else json.dumps(payload).encode() + b"\n"
        self.send_response(status)
        if payload is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, message):
        self.reply(status, {"message": message})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return None, True
        try:
            return json.loads(raw), True
        except ValueError:
            return raw.decode("utf-8", "replace"), False

    def do_GET(self):
        self.record(None)
        path = self.path.split("?", 1)[0]
        m = VERSIONED.match(path)
        route = m.group(2) if m else path
        if route == "/_ping":
            data = b"OK"
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(data)
            return
        if route == "/version":
            self.reply(200, {"ApiVersion": "1.43", "MinAPIVersion": "1.12", "Version": "test"})
            return
        m2 = re.match(r"^/exec/([^/]+)/json$", route)
        if m2:
            ex = STATE["execs"].get(m2.group(1))
            if ex is None:
                self.error(404, "No such exec instance: " + m2.group(1))
                return
            self.reply(200, {"ID": m2.group(1), "Running": ex["running"], "ExitCode": ex["exit"],
                             "ProcessConfig": {"entrypoint": ex["cmd"][0],
                                               "arguments": ex["cmd"][1:], "tty": False}})
            return
        self.error(404, "page not found")

    def misbehave(self, how, route, body):
        """Answers as a hostile Engine would; see the description at the top."""
        self.close_connection = True
        mode = how["mode"]
        try:
            if mode == "hang":
                # Until the client gives up and closes its side.
                while self.connection.recv(65536):
                    pass
            elif mode == "endless":
                attached = re.match(r"^/exec/[^/]+/start$", route) and isinstance(body, dict) \
                    and not body.get("Detach")
                if attached:
                    self.wfile.write(b"HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\n"
                                     b"Upgrade: tcp\r\n\r\n")
                    chunk = frame(1, b"x" * 65536)
                else:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"\r\n")
                    chunk = b" " * 65536
                while True:
                    self.wfile.write(chunk)
            elif mode == "endless-headers":
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                line = b"X-Filler: " + b"x" * 1000 + b"\r\n"
                while True:
                    self.wfile.write(line)
            elif mode == "huge-error":
                data = json.dumps({"message": "e" * how.get("bytes", 30 << 20)}).encode()
                self.wfile.write(b"HTTP/1.1 500 Internal Server Error\r\n"
                                 b"Content-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(data))
                self.wfile.write(data)
        except OSError:
            pass  # the client went away: what it was meant to do

    def do_POST(self):
        body, body_ok = self.read_body()
        self.record(body)
        parsed = urllib.parse.urlsplit(self.path)
        m = VERSIONED.match(parsed.path)
        if not m:
            self.error(400, "this server wants a version in the path")
            return
        route = m.group(2)  # segments are unquoted one by one below
        how = misbehaviour(route)
        if how:
            self.misbehave(how, route, body)
            return
        if not body_ok:
            self.error(400, "invalid JSON body")
            return
        mc = re.match(r"^/containers/([^/]+)/(exec|kill)$", route)
        if mc:
            wanted = urllib.parse.unquote(mc.group(1))
            name, c = find_container(wanted)
            if c is None:
                self.error(404, "No such container: " + wanted)
                return
            if c.get("state", "running") != "running":
                self.error(409, "Container %s is not running" % c.get("id", name))
                return
            if mc.group(2) == "exec":
                self.create_exec(name, c, body)
            else:
                self.kill(c, urllib.parse.parse_qs(parsed.query))
            return
        me = re.match(r"^/exec/([^/]+)/start$", route)
        if me:
            self.start_exec(urllib.parse.unquote(me.group(1)), body or {})
            return
        self.error(404, "page not found")

    def create_exec(self, name, c, body):
        if not isinstance(body, dict):
            self.error(400, "exec config missing")
            return
        cmd = body.get("Cmd")
        if not isinstance(cmd, list) or not cmd or not all(isinstance(a, str) for a in cmd):
            self.error(400, "No exec command specified")
            return
        exec_id = secrets.token_hex(32)
        STATE["execs"][exec_id] = {"container": name, "cmd": cmd, "running": False, "exit": None,
                                   "started": False, "config": body}
        self.reply(201, {"Id": exec_id})

    def popen(self, ex, **kw):
        c = STATE["containers"][ex["container"]]
        argv = list(c.get("exec_prefix", [])) + ex["cmd"]
        env = dict(os.environ)
        env.update(c.get("env", {}))
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=env, **kw)

    def start_exec(self, exec_id, body):
        ex = STATE["execs"].get(exec_id)
        if ex is None:
            self.error(404, "No such exec instance: " + exec_id)
            return
        if ex["started"]:
            self.error(409, "Error: Exec command %s has already run" % exec_id)
            return
        ex["started"] = True
        if body.get("Detach"):
            try:
                proc = self.popen(ex, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except OSError as e:
                self.error(500, "exec failed: %s" % e)
                return
            ex["running"] = True

            def reap():
                ex["exit"] = proc.wait()
                ex["running"] = False
            threading.Thread(target=reap, daemon=True).start()
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        # Attached: take the connection over, then stream until the command ends.
        if "Upgrade" in self.headers:
            head = ("HTTP/1.1 101 UPGRADED\r\n"
                    "Content-Type: application/vnd.docker.multiplexed-stream\r\n"
                    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n")
        else:
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n"
        self.close_connection = True
        out = self.wfile
        out.write(head.encode())
        out.flush()
        try:
            proc = self.popen(ex, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            out.write(frame(1, ("exec failed: %s\r\n" % e).encode()))
            out.flush()
            ex["exit"] = 126
            return
        ex["running"] = True
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ, 1)
        sel.register(proc.stderr, selectors.EVENT_READ, 2)
        open_streams = 2
        try:
            while open_streams:
                for key, _ in sel.select():
                    data = os.read(key.fileobj.fileno(), 65536)
                    if not data:
                        sel.unregister(key.fileobj)
                        open_streams -= 1
                        continue
                    out.write(frame(key.data, data))
                    out.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        ex["exit"] = proc.wait()
        ex["running"] = False
        proc.stdout.close()
        proc.stderr.close()

    def kill(self, c, query):
        text = (query.get("signal") or ["KILL"])[0]
        try:
            number = int(text) if text.isdigit() else int(getattr(signal, "SIG" + text.upper().removeprefix("SIG")))
        except (AttributeError, ValueError):
            self.error(400, "Invalid signal: " + text)
            return
        pid = c.get("main_pid")
        if pid is None and "main_pid_file" in c:
            try:
                with open(c["main_pid_file"], encoding="utf-8") as f:
                    pid = int(f.read().strip())
            except (OSError, ValueError) as e:
                self.error(500, "Cannot kill container: no main process: %s" % e)
                return
        if pid is None:
            self.error(500, "container has no main process")
            return
        try:
            os.kill(int(pid), number)
        except OSError as e:
            self.error(500, "Cannot kill container: %s" % e)
            return
        self.send_response(204)
        self.end_headers()


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--containers", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--unix")
    p.add_argument("--tcp")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-client-ca")
    p.add_argument("--ready")
    p.add_argument("--misbehave")
    a = p.parse_args()
    STATE["misbehave"] = a.misbehave
    with open(a.containers, encoding="utf-8") as f:
        STATE["containers"] = json.load(f)
    STATE["log"] = a.log
    open(a.log, "a").close()
    for c in STATE["containers"].values():
        if "main" in c:
            proc = subprocess.Popen(c["main"], stdin=subprocess.DEVNULL)
            STATE["mains"].append(proc)
            c["main_pid"] = proc.pid

    if a.unix:
        if os.path.exists(a.unix):
            os.unlink(a.unix)
        server = UnixServer(a.unix, Handler)
        port = 0
    else:
        host, port_text = a.tcp.rsplit(":", 1)
        server = TcpServer((host, int(port_text)), Handler)
        port = server.server_address[1]
        if a.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(a.tls_cert, a.tls_key)
            if a.tls_client_ca:
                ctx.verify_mode = ssl.CERT_REQUIRED
                ctx.load_verify_locations(a.tls_client_ca)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        for proc in STATE["mains"]:
            proc.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if a.ready:
        with open(a.ready + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"port": port}, f)
        os.rename(a.ready + ".tmp", a.ready)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
