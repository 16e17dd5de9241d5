#!/usr/bin/env python3
"""A local zelk resolve server for the demo and the end-to-end tests.

Serves GET /api/resolve?project=..&env=..&folder=.. from a JSON data file
shaped project -> environment -> folder -> {key: value}. An absent or empty
folder means the root folder "/". Every request must carry
"Authorization: Bearer <token>" with the token given by --token or
ZELK_DEV_TOKEN.

    python3 tools/zelk_dev_server.py --data tools/sample_secrets.json --token T

The first line on stdout is "listening on http://127.0.0.1:PORT" (flushed);
--port-file also writes the bare port number to a file.

Answers:
  200 {"secrets": {...}}     known project, environment and folder
  401 "unauthorized"         missing or wrong bearer token
  404 "... not found"        unknown project, environment or folder
  404 "not found"            any path it does not serve, taken as sent: no
                             slash is collapsed, so "//api/resolve" (an
                             endpoint with a trailing slash) is not found, as
                             on a strict server
  405                        any method other than GET on /api/resolve

Answers up to 1 MiB leave in one write, and accepted sockets have
TCP_NODELAY, so a client that reuses its connection never waits for its own
delayed ACK.

Faults make matching requests answer differently. A fault is a JSON object:
  {"status": 500, "body": "boom"}        fixed answer (optional: content_type,
                                         headers, e.g. {"Location": "/..."};
                                         "body_base64" for bytes that are not
                                         UTF-8)
  {"stall": true}                        accept, never answer until the server
                                         stops or the client hangs up
  {"delay": 1.5}                         wait, then answer normally
optionally narrowed by "project", "env" and "folder" (exact, unnormalised
query values; "folder": "" matches a request without folder) and limited by
"times" (default: unlimited). The first matching fault wins. Faults come
from --fault JSON (repeatable) or from the control endpoints:
  POST   /_control/faults     add one fault (body: the fault object)
  DELETE /_control/faults     remove all faults
  GET    /_control/requests   every /api/resolve request seen so far
  DELETE /_control/requests   forget them

--record FILE appends one JSON line per /api/resolve request: method, path,
raw query, parsed query, headers (the Authorization value is never written;
only whether it matched), arrival and answer times, the status answered
("stalled" while held) and, for stalls, how the stall ended.

--gzip compresses answers for clients that accept gzip.

--tls-cert FILE --tls-key FILE serve HTTPS instead (the first line then
says "listening on https://...").

SIGTERM or SIGINT stops the server cleanly; held stalls are released.
"""

import argparse
import base64
import gzip
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs


class ResolveState:
    """Everything the handlers share, under one lock."""

    def __init__(self, data, token, record_path, use_gzip):
        self.data = data
        self.token = token
        self.use_gzip = use_gzip
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._faults = []
        self._requests = []
        self._record = open(record_path, "a", encoding="utf-8") if record_path else None

    def add_fault(self, fault):
        if not isinstance(fault, dict):
            raise ValueError("a fault is a JSON object")
        allowed = {"status", "body", "body_base64", "content_type", "headers", "stall", "delay", "project",
                   "env", "folder", "times"}
        unknown = set(fault) - allowed
        if unknown:
            raise ValueError("unknown fault keys: " + ", ".join(sorted(unknown)))
        if not ("status" in fault or fault.get("stall") or "delay" in fault):
            raise ValueError('a fault needs "status", "stall" or "delay"')
        with self._lock:
            self._faults.append(dict(fault))

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def take_fault(self, params):
        """Returns the first fault matching the request and counts it used."""
        with self._lock:
            for fault in self._faults:
                if not all(params.get(k, "") == fault[k] for k in ("project", "env", "folder") if k in fault):
                    continue
                if "times" in fault:
                    if fault["times"] <= 0:
                        continue
                    fault["times"] -= 1
                return dict(fault)
        return None

    def record(self, entry):
        with self._lock:
            self._requests.append(entry)
            return len(self._requests) - 1

    def update_record(self, index, **fields):
        with self._lock:
            self._requests[index].update(fields)

    def flush_record(self, index):
        with self._lock:
            if self._record:
                self._record.write(json.dumps(self._requests[index], sort_keys=True) + "\n")
                self._record.flush()

    def requests(self):
        with self._lock:
            return [dict(r) for r in self._requests]

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def close(self):
        with self._lock:
            if self._record:
                self._record.close()
                self._record = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelk-dev-server"
    # Head and body go to a buffer that handle_one_request flushes once per
    # answer: written apart, the body would wait for the client's delayed ACK.
    wbufsize = 1 << 20

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        pass  # stdout is for the port line; requests go to --record

    # -- plumbing ---------------------------------------------------------

    def _send(self, status, body, content_type="text/plain; charset=utf-8", headers=None):
        payload = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status not in (204, 304):
            if self.state.use_gzip and "gzip" in self.headers.get("Accept-Encoding", ""):
                payload = gzip.compress(payload)
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(payload)

    def _send_json(self, status, obj):
        self._send(status, json.dumps(obj, sort_keys=True), "application/json")

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _client_closed(self):
        """True once the peer has closed its side of the connection."""
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, 0x02) == b""  # MSG_PEEK
        except OSError:
            return True

    # -- routes -----------------------------------------------------------

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def do_DELETE(self):
        self._route("DELETE")

    def do_PUT(self):
        self._route("PUT")

    def _target(self):
        """(path, query) exactly as on the request line.

        self.path has a leading "//" collapsed to "/" by http.server.
        """
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        return path, query

    def _route(self, method):
        path, _ = self._target()
        if path == "/api/resolve":
            self._resolve(method)
        elif path == "/_control/faults":
            self._control_faults(method)
        elif path == "/_control/requests":
            self._control_requests(method)
        else:
            self._send(404, "not found")

    def _control_faults(self, method):
        if method == "POST":
            try:
                self.state.add_fault(json.loads(self._read_body() or b"null"))
            except ValueError as err:
                self._send(400, str(err))
                return
            self._send(204, "")
        elif method == "DELETE":
            self.state.clear_faults()
            self._send(204, "")
        else:
            self._send(405, "method not allowed")

    def _control_requests(self, method):
        if method == "GET":
            self._send_json(200, self.state.requests())
        elif method == "DELETE":
            self.state.clear_requests()
            self._send(204, "")
        else:
            self._send(405, "method not allowed")

    def _resolve(self, method):
        path, query = self._target()
        params = {k: v[-1] for k, v in parse_qs(query, keep_blank_values=True).items()}
        auth = self.headers.get("Authorization")
        if auth is None:
            auth_state = "absent"
        elif auth == "Bearer " + self.state.token:
            auth_state = "match"
        else:
            auth_state = "mismatch"
        entry = {
            "time": time.time(),
            "method": method,
            "path": path,
            "query": query,
            "params": params,
            "headers": {k: v for k, v in self.headers.items() if k.lower() != "authorization"},
            "authorization": auth_state,
        }
        index = self.state.record(entry)
        reply = self._answer(method, params, auth_state, index)
        self.state.update_record(index, status=reply[0] if reply else "stalled", done=time.time())
        # the record is on disk before the client sees the answer
        self.state.flush_record(index)
        if reply:
            self._send(*reply)

    def _answer(self, method, params, auth_state, index):
        """(status, body, content type, headers), or None after a stall."""
        text = "text/plain; charset=utf-8"
        if method != "GET":
            return 405, "method not allowed", text, None
        if auth_state != "match":
            return 401, "unauthorized", text, None
        fault = self.state.take_fault(params)
        if fault and fault.get("stall"):
            self.state.update_record(index, status="stalled")
            while not self.state.stopping.wait(0.1):
                if self._client_closed():
                    self.state.update_record(index, stall_ended="client closed")
                    break
            else:
                self.state.update_record(index, stall_ended="server stopped")
            self.close_connection = True
            return None
        if fault and "delay" in fault:
            self.state.stopping.wait(float(fault["delay"]))
        if fault and "status" in fault:
            body = base64.b64decode(fault["body_base64"]) if "body_base64" in fault else fault.get("body", "")
            return int(fault["status"]), body, fault.get("content_type", text), fault.get("headers")
        status, body = self._lookup(params)
        if status == 200:
            return 200, json.dumps({"secrets": body}, sort_keys=True), "application/json", None
        return status, body, text, None

    def _lookup(self, params):
        project = params.get("project", "")
        env = params.get("env", "")
        folder = params.get("folder", "") or "/"
        environments = self.state.data.get(project)
        if not isinstance(environments, dict):
            return 404, "project not found"
        folders = environments.get(env)
        if not isinstance(folders, dict):
            return 404, "environment not found"
        secrets = folders.get(folder)
        if not isinstance(secrets, dict):
            return 404, "folder not found"
        return 200, secrets


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # Terraform reads up to 10 data sources at once

    def __init__(self, address, state, tls=None):
        self.state = state
        self.tls = tls
        super().__init__(address, Handler)

    def get_request(self):
        sock, address = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            # The handshake happens on the first read, in the request's thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def load_data(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise ValueError(f"{path}: expected an object of projects")
    return data


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local zelk resolve server.")
    parser.add_argument("--data", required=True, help="JSON file: project -> env -> folder -> {key: value}")
    parser.add_argument("--token", default=os.environ.get("ZELK_DEV_TOKEN"),
                        help="bearer token clients must send (default: $ZELK_DEV_TOKEN)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default: a free one)")
    parser.add_argument("--port-file", help="also write the bound port to this file")
    parser.add_argument("--record", help="append one JSON line per resolve request to this file")
    parser.add_argument("--fault", action="append", default=[], metavar="JSON", help="add a fault (repeatable)")
    parser.add_argument("--gzip", action="store_true", help="gzip answers for clients that accept it")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    args = parser.parse_args(argv)
    if not args.token:
        parser.error("a token is required (--token or ZELK_DEV_TOKEN)")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    try:
        data = load_data(args.data)
    except (OSError, ValueError) as err:
        print(f"zelk_dev_server: {err}", file=sys.stderr)
        return 2
    state = ResolveState(data, args.token, args.record, args.gzip)
    for text in args.fault:
        try:
            state.add_fault(json.loads(text))
        except ValueError as err:
            print(f"zelk_dev_server: --fault {text}: {err}", file=sys.stderr)
            return 2

    server = Server((args.host, args.port), state, tls)
    port = server.server_address[1]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"listening on {'https' if tls else 'http'}://{args.host}:{port}", flush=True)

    while not stop.wait(0.5):
        pass
    state.stopping.set()
    server.shutdown()
    server.server_close()
    state.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
