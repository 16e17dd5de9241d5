"""The provider does not outlive the process that launched it: killed with
SIGKILL, Terraform cannot send Shutdown, and the provider must still cancel
its reads, remove its socket and exit by itself."""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PROVIDER_BINARY, REQUIRED_PROVIDERS, E2ETestCase, _environ, _pids, provider_block

PR_SET_CHILD_SUBREAPER = 36
# How long the provider may take after its client died; it watches the
# client through a pidfd, so in practice this is the cleanup alone.
EXIT_LIMIT = 5.0
COOKIE = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2"

STALLED = """
data "zelk_secrets" "stalled" {{
  count       = {count}
  project     = "stall"
  environment = "dev"
}}
"""

# A stand-in client for the idle case: launches the provider as Terraform
# does (no TLS), prints the handshake line, then waits to be killed.
IDLE_CLIENT = r"""
import os, subprocess, sys, time
env = dict(os.environ, TF_PLUGIN_MAGIC_COOKIE=sys.argv[2], PLUGIN_PROTOCOL_VERSIONS="6")
p = subprocess.Popen([sys.argv[1]], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
sys.stdout.write(str(p.pid) + "\n" + p.stdout.readline().decode())
sys.stdout.flush()
time.sleep(3600)
"""


def become_subreaper():
    """Orphans of our children come back to this process, so it can reap
    them and time their exit."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def providers_in(tmpdir):
    found = []
    for pid in _pids():
        try:
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        if exe.startswith(PROVIDER_BINARY) and tmpdir.encode() in _environ(pid):
            found.append(pid)
    return found


def wait_reaped(pids, limit):
    """Seconds until every pid (a child of ours by now) has exited, or None."""
    started = time.monotonic()
    left = set(pids)
    while True:
        for pid in list(left):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done == pid:
                left.discard(pid)
        if not left or time.monotonic() - started >= limit:
            break
        time.sleep(0.01)
    return None if left else time.monotonic() - started


def sockets(tmpdir):
    return [name for name in os.listdir(tmpdir) if name.startswith("plugin")]


class ClientKilledTest(E2ETestCase):
    DATA = {"stall": {"dev": {"/": {"NEVER": "never-answered"}}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        become_subreaper()
        cls.server.add_fault(project="stall", stall=True)

    def kill_terraform_during_stalled_reads(self, count):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token)
                            + STALLED.format(count=count))
        self.server.clear_requests()
        proc, _ = ws.start("plan", "-no-color", f"-parallelism={count}")
        try:
            deadline = time.monotonic() + 60
            while len(self.server.requests(project="stall")) < count and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(self.server.requests(project="stall")), count, "reads never arrived")
            providers = providers_in(ws.tmpdir)
            self.assertEqual(len(providers), 1, providers)
            killed = time.monotonic()
            proc.kill()
            proc.communicate()
            took = wait_reaped(providers, EXIT_LIMIT)
            self.assertIsNotNone(took, f"the provider still runs {EXIT_LIMIT}s after Terraform was killed")
            print(f"\n{count} stalled read(s): provider exited {time.monotonic() - killed:.3f}s "
                  f"after Terraform was killed", file=sys.stderr)
            self.assertEqual(sockets(ws.tmpdir), [])
            # Each stalled exchange was abandoned, not left to the server.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                ended = [r for r in self.server.requests(project="stall") if r.get("stall_ended")]
                if len(ended) == count:
                    break
                time.sleep(0.05)
            self.assertEqual({r.get("stall_ended") for r in self.server.requests(project="stall")},
                             {"client closed"})
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
            for pid in providers_in(ws.tmpdir):
                os.kill(pid, signal.SIGKILL)
                wait_reaped([pid], EXIT_LIMIT)

    def test_killed_during_a_stalled_read(self):
        self.kill_terraform_during_stalled_reads(1)

    def test_killed_with_200_reads_in_flight(self):
        self.kill_terraform_during_stalled_reads(200)

    def test_killed_while_the_provider_is_idle(self):
        tmpdir = tempfile.mkdtemp(prefix="idle-", dir=self.tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TF_", "PLUGIN_", "ZELK_"))}
        env["TMPDIR"] = tmpdir
        client = subprocess.Popen(
            [sys.executable, "-c", IDLE_CLIENT, os.path.join(self.provider_directory, PROVIDER_BINARY),
             COOKIE], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, encoding="utf-8")
        pid = None
        try:
            pid = int(client.stdout.readline())
            handshake = client.stdout.readline()
            self.assertRegex(handshake, r"^1\|6\|unix\|")
            socket_path = handshake.split("|")[3]
            self.assertTrue(os.path.exists(socket_path))
            time.sleep(0.5)  # idle: the handshake done, no call in flight
            killed = time.monotonic()
            client.kill()
            client.wait()
            took = wait_reaped([pid], EXIT_LIMIT)
            self.assertIsNotNone(took, f"the provider still runs {EXIT_LIMIT}s after its client was killed")
            print(f"\nidle: provider exited {time.monotonic() - killed:.3f}s after its client was killed",
                  file=sys.stderr)
            self.assertFalse(os.path.exists(socket_path))
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            client.stdout.close()
            if pid is not None and wait_reaped([pid], 0) is None:
                os.kill(pid, signal.SIGKILL)
                wait_reaped([pid], EXIT_LIMIT)


if __name__ == "__main__":
    unittest.main()
