#!/usr/bin/env python3
"""Instruction counts of the provider under callgrind: repeatable on a busy
machine where times are not. Needs valgrind (Debian package valgrind) and,
for `plan`, the Terraform CLI.

  bench/callgrind_counts.py launch BINARY   exec -> handshake line (Ir), AutoMTLS
                                            with a P-521 client certificate
  bench/callgrind_counts.py rest BINARY [n] RSS and threads 200 ms after the
                                            handshake line (n launches, no valgrind)
  bench/callgrind_counts.py plan BINARY N   terraform plan with N reads, each
                                            provider launch under callgrind; prints
                                            the Ir of every launch

Per read: run `plan` with 1 and with 101 reads; (largest launch at 101 -
largest at 1) / 100 is the reading launch's cost per read, the middle
launch's difference / 100 the validation cost per data source.
"""
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "e2e"))
import harness  # noqa: E402

COOKIE = ("TF_PLUGIN_MAGIC_COOKIE",
          "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2")
TMP = tempfile.mkdtemp(prefix="zelk-callgrind-")


def client_cert():
    path = os.path.join(TMP, "client.pem")
    if not os.path.exists(path):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-521", "-sha512", "-nodes", "-keyout",
                        os.path.join(TMP, "client.key"), "-out", path, "-days", "3650",
                        "-subj", "/O=HashiCorp/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    return open(path).read()


def launch_env(tmpdir):
    env = {"PATH": "/usr/bin:/bin", COOKIE[0]: COOKIE[1], "PLUGIN_PROTOCOL_VERSIONS": "5,6",
           "PLUGIN_CLIENT_CERT": client_cert(), "TMPDIR": tmpdir}
    return env


def total_ir(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return None


def launch(binary):
    d = tempfile.mkdtemp(dir=TMP)
    out = os.path.join(d, "cg.out")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           "--dump-after=zelk::plugin::handshakeLine*", binary]
    p = subprocess.Popen(cmd, env=launch_env(d), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    line = p.stdout.readline()
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=60)
    dumps = sorted(glob.glob(out + "*"))
    first = [x for x in dumps if x.endswith(".1")]
    print(f"handshake: {line[:40]!r}...")
    print(f"exec->handshake Ir: {total_ir(first[0]):,}  ({first[0]})")
    return first[0]


def rest(binary, n=5):
    rss, threads = [], []
    for _ in range(n):
        d = tempfile.mkdtemp(dir=TMP)
        p = subprocess.Popen([binary], env=launch_env(d), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        p.stdout.readline()
        time.sleep(0.2)
        status = open(f"/proc/{p.pid}/status").read()
        rss.append(int(re.search(r"VmRSS:\s+(\d+)", status).group(1)))
        threads.append(int(re.search(r"Threads:\s+(\d+)", status).group(1)))
        p.send_signal(signal.SIGTERM)
        p.wait()
        shutil.rmtree(d, ignore_errors=True)
    print(f"rest: RSS median {statistics.median(rss)} KiB {sorted(rss)}; threads {sorted(threads)}")


def plan(binary, reads, valgrind_args=()):
    base = tempfile.mkdtemp(dir=TMP, prefix="plan-")
    pdir = os.path.join(base, "provider")
    os.makedirs(pdir)
    wrapper = os.path.join(pdir, "terraform-provider-zelk")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind -q {' '.join(valgrind_args)} "
                f"--callgrind-out-file={pdir}/cg.%p {os.path.abspath(binary)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    token = "tok-perf-0123456789"
    data = {"bench": {"prod": {f"/f{i:04d}": {f"KEY_{k}": f"value-{i:04d}-{k}-0123456789abcdef"
                                              for k in range(5)} for i in range(reads)}}}
    server = harness.DevServer(data, token, os.path.join(base, "server"))
    try:
        tf = harness.terraform_cli()
        ws = harness.Workspace(tf, pdir, base)
        parts = ['terraform {\n  required_providers {\n    zelk = { source = "zelklab/zelk" }\n  }\n}\n',
                 f'provider "zelk" {{\n  endpoint = "{server.url}"\n  token = "{token}"\n}}\n']
        for i in range(reads):
            parts.append(f'data "zelk_secrets" "s{i:04d}" {{\n  project = "bench"\n'
                         f'  environment = "prod"\n  folder = "/f{i:04d}"\n}}\n')
        ws.write("main.tf", "\n".join(parts))
        env = ws.env()
        proc = subprocess.run([tf, "plan", "-input=false", "-no-color"], cwd=ws.path, env=env,
                              capture_output=True, text=True, timeout=900)
        if proc.returncode != 0:
            print(proc.stdout[-3000:], proc.stderr[-3000:])
            raise SystemExit("plan failed")
        n = proc.stdout.count("Read complete after")
        irs = sorted(total_ir(x) for x in glob.glob(pdir + "/cg.*"))
        print(f"plan reads={n} launches Ir: {[f'{x:,}' for x in irs]}")
        return irs, pdir
    finally:
        server.stop()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "launch":
        launch(sys.argv[2])
    elif mode == "rest":
        rest(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    elif mode == "plan":
        plan(sys.argv[2], int(sys.argv[3]))
