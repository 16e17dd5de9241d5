"""Tests for the local zelk resolve server, driven over real HTTP."""

import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "zelk_dev_server.py")
TOKEN = "dev-server-test-token-7c1e"
DATA = {
    "demo": {
        "dev": {
            "/": {"A": "1", "EMPTY": ""},
            "/database": {"DB_USER": "u"},
            "/nothing": {},
        }
    }
}


def split_answers(sock, requests):
    """Sends each request on one kept-alive connection and reads its answer.

    Returns how many answers did not arrive whole in the first read. An answer
    written in one piece arrives in one read; one written as head and body
    apart leaves the body to Nagle's algorithm, which holds it until the
    client's delayed ACK, about 40 ms later on every reuse.
    """
    split = 0
    for request in requests:
        sock.sendall(request)
        data = sock.recv(1 << 20)
        while b"\r\n\r\n" not in data:
            data += sock.recv(1 << 20)
        head, body = data.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        split += len(body) < length
        while len(body) < length:
            body += sock.recv(1 << 20)
    return split


def resolve_requests(count):
    """count GET requests for the resolve API: found, not found, unauthorized in turn."""
    queries = ["env=dev&project=demo", "env=dev&folder=%2Fmissing&project=demo"]
    requests = []
    for i in range(count):
        token = TOKEN if i % 3 != 2 else "wrong"
        requests.append(f"GET /api/resolve?{queries[i % 2]} HTTP/1.1\r\nHost: x\r\n"
                        f"Authorization: Bearer {token}\r\n\r\n".encode())
    return requests


def start_server(tmp, *extra):
    data = os.path.join(tmp, "data.json")
    with open(data, "w") as f:
        json.dump(DATA, f)
    proc = subprocess.Popen(
        [sys.executable, SERVER, "--data", data, "--token", TOKEN, *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    prefix = "listening on http://127.0.0.1:"
    if not line.startswith(prefix):
        proc.kill()
        raise AssertionError(f"unexpected first line {line!r}: {proc.stderr.read()}")
    return proc, int(line[len(prefix):])


class DevServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.record = os.path.join(cls.tmp.name, "requests.jsonl")
        cls.proc, cls.port = start_server(cls.tmp.name, "--record", cls.record, "--gzip")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.request("DELETE", "/_control/faults")

    def request(self, method, path, token=TOKEN, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        if resp.getheader("Content-Encoding") == "gzip":
            data = gzip.decompress(data)
        conn.close()
        return resp.status, data.decode()

    def fault(self, **fault):
        status, body = self.request("POST", "/_control/faults", body=json.dumps(fault))
        self.assertEqual(status, 204, body)

    def test_resolve_lookup(self):
        cases = [
            ("env=dev&project=demo", 200, {"secrets": {"A": "1", "EMPTY": ""}}),
            ("env=dev&folder=&project=demo", 200, {"secrets": {"A": "1", "EMPTY": ""}}),
            ("env=dev&folder=%2Fdatabase&project=demo", 200, {"secrets": {"DB_USER": "u"}}),
            ("env=dev&folder=%2Fnothing&project=demo", 200, {"secrets": {}}),
            ("env=dev&project=nope", 404, "project not found"),
            ("env=prod&project=demo", 404, "environment not found"),
            ("env=dev&folder=%2Fmissing&project=demo", 404, "folder not found"),
        ]
        for query, want_status, want_body in cases:
            with self.subTest(query=query):
                status, body = self.request("GET", "/api/resolve?" + query)
                self.assertEqual(status, want_status)
                self.assertEqual(json.loads(body) if status == 200 else body, want_body)

    def test_paths_it_does_not_serve(self):
        # The target is taken as sent: an endpoint with a trailing slash sends
        # "//api/resolve", which a strict server does not know.
        for path in ("//api/resolve", "///api/resolve", "/api/resolve/", "/api//resolve", "/API/resolve",
                     "/api", "/", "//_control/requests", "/_control/faults/x"):
            with self.subTest(path=path):
                self.assertEqual(self.request("GET", path + "?env=dev&project=demo"), (404, "not found"))
        self.request("DELETE", "/_control/requests")
        self.request("GET", "//api/resolve?env=dev&project=demo")
        self.assertEqual(json.loads(self.request("GET", "/_control/requests")[1]), [])

    def test_answers_on_a_kept_alive_connection_leave_in_one_piece(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            self.assertEqual(split_answers(sock, resolve_requests(20)), 0)

    def test_authorization(self):
        for token in (None, "wrong", TOKEN + "x", ""):
            with self.subTest(token=token):
                self.assertEqual(self.request("GET", "/api/resolve?env=dev&project=demo", token=token),
                                 (401, "unauthorized"))
        self.assertEqual(self.request("POST", "/api/resolve?env=dev&project=demo")[0], 405)

    def test_gzip_only_when_accepted(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/api/resolve?env=dev&project=demo",
                     headers={"Authorization": "Bearer " + TOKEN, "Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(json.loads(gzip.decompress(resp.read()))["secrets"]["A"], "1")
        conn.close()

    def test_faults_match_and_count(self):
        self.fault(project="demo", folder="/database", status=500, body="boom", times=1)
        self.fault(project="demo", folder="", status=200, body="{}", content_type="application/json")
        self.assertEqual(self.request("GET", "/api/resolve?env=dev&folder=%2Fdatabase&project=demo"),
                         (500, "boom"))
        # used up: the data answers again
        self.assertEqual(self.request("GET", "/api/resolve?env=dev&folder=%2Fdatabase&project=demo")[0], 200)
        # "folder": "" matches only requests without a folder
        self.assertEqual(self.request("GET", "/api/resolve?env=dev&project=demo"), (200, "{}"))
        # extra headers, e.g. a redirect
        self.fault(project="moved", status=307, headers={"Location": "/api/resolve?env=dev&project=demo"})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/api/resolve?env=dev&project=moved", headers={"Authorization": "Bearer " + TOKEN})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        self.assertEqual((resp.status, resp.getheader("Location")), (307, "/api/resolve?env=dev&project=demo"))
        # raw bytes
        self.fault(project="raw", status=500, body_base64="/w==")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/api/resolve?env=dev&project=raw", headers={"Authorization": "Bearer " + TOKEN})
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (500, b"\xff"))
        conn.close()
        # faults never bypass the token check
        self.assertEqual(self.request("GET", "/api/resolve?env=dev&project=demo", token="bad")[0], 401)

    def test_invalid_faults_rejected(self):
        for fault in ({"project": "demo"}, {"status": 500, "colour": "red"}, []):
            with self.subTest(fault=fault):
                status, _ = self.request("POST", "/_control/faults", body=json.dumps(fault))
                self.assertEqual(status, 400)

    def test_stall_released_when_client_hangs_up(self):
        self.fault(project="stall", stall=True)
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        sock.sendall(b"GET /api/resolve?env=dev&project=stall HTTP/1.1\r\nHost: x\r\n"
                     b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
        sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            sock.recv(1)
        sock.close()
        deadline = time.time() + 5
        while time.time() < deadline:
            _, body = self.request("GET", "/_control/requests")
            stalls = [r for r in json.loads(body) if r["params"].get("project") == "stall"]
            if stalls and stalls[-1].get("stall_ended"):
                break
            time.sleep(0.1)
        self.assertEqual(stalls[-1]["status"], "stalled")
        self.assertEqual(stalls[-1]["stall_ended"], "client closed")

    def test_record_never_holds_the_token(self):
        self.request("GET", "/api/resolve?env=dev&folder=%2Fdatabase&project=demo", headers={"X-Probe": "1"})
        self.request("GET", "/api/resolve?env=dev&project=demo", token="not-the-token-" + TOKEN)
        with open(self.record) as f:
            text = f.read()
        self.assertNotIn(TOKEN, text)
        records = [json.loads(line) for line in text.splitlines()]
        probe = [r for r in records if r["headers"].get("X-Probe") == "1"][-1]
        self.assertEqual(probe["query"], "env=dev&folder=%2Fdatabase&project=demo")
        self.assertEqual(probe["params"], {"env": "dev", "folder": "/database", "project": "demo"})
        self.assertEqual(probe["authorization"], "match")
        self.assertEqual(records[-1]["authorization"], "mismatch")
        self.assertNotIn("Authorization", probe["headers"])


class DevServerLifecycleTest(unittest.TestCase):
    def test_sigterm_with_a_held_stall_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            port_file = os.path.join(tmp, "port")
            proc, port = start_server(tmp, "--fault", '{"stall": true}', "--port-file", port_file)
            try:
                with open(port_file) as f:
                    self.assertEqual(int(f.read()), port)
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(b"GET /api/resolve?env=dev&project=demo HTTP/1.1\r\nHost: x\r\n"
                             b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
                time.sleep(0.3)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
                sock.settimeout(5)
                self.assertEqual(sock.recv(1), b"")  # closed without an answer
                sock.close()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()
                proc.stderr.close()

    def test_bad_arguments(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            with open(bad, "w") as f:
                f.write("[1, 2]")
            cases = [
                ["--data", bad, "--token", "t"],
                ["--data", os.path.join(tmp, "missing.json"), "--token", "t"],
                ["--data", SERVER.replace(".py", "_test.py"), "--token", "t"],
            ]
            env = dict(os.environ)
            env.pop("ZELK_DEV_TOKEN", None)
            for args in cases + [["--data", bad]]:
                with self.subTest(args=args):
                    res = subprocess.run([sys.executable, SERVER, *args], capture_output=True, text=True,
                                         env=env, timeout=10)
                    self.assertEqual(res.returncode, 2)
                    self.assertEqual(res.stdout, "")


class DevServerTlsTest(unittest.TestCase):
    def test_serves_https_with_the_given_certificate(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
        from private_ca import PrivateCa

        with tempfile.TemporaryDirectory() as tmp:
            ca = PrivateCa(os.path.join(tmp, "ca"))
            data = os.path.join(tmp, "data.json")
            with open(data, "w") as f:
                json.dump(DATA, f)
            proc = subprocess.Popen(
                [sys.executable, SERVER, "--data", data, "--token", TOKEN,
                 "--tls-cert", ca.cert_file, "--tls-key", ca.key_file],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = proc.stdout.readline()
                prefix = "listening on https://127.0.0.1:"
                self.assertTrue(line.startswith(prefix), line)
                port = int(line[len(prefix):])
                conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                   context=ssl.create_default_context(cafile=ca.ca_file))
                conn.request("GET", "/api/resolve?project=demo&env=dev",
                             headers={"Authorization": "Bearer " + TOKEN})
                resp = conn.getresponse()
                self.assertEqual((resp.status, json.loads(resp.read())),
                                 (200, {"secrets": {"A": "1", "EMPTY": ""}}))
                conn.close()
                context = ssl.create_default_context(cafile=ca.ca_file)
                with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                         server_hostname="127.0.0.1") as sock:
                    self.assertEqual(split_answers(sock, resolve_requests(20)), 0)
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stdout.close()
                proc.stderr.close()

    def test_certificate_and_key_go_together(self):
        for flag in ("--tls-cert", "--tls-key"):
            with self.subTest(flag):
                res = subprocess.run([sys.executable, SERVER, "--data", SERVER, "--token", "t", flag, SERVER],
                                     capture_output=True, text=True, timeout=10)
                self.assertEqual(res.returncode, 2)
                self.assertIn("--tls-cert and --tls-key go together", res.stderr)


if __name__ == "__main__":
    unittest.main()
