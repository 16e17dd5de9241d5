"""The rusage wrapper must be invisible to the CLI: same streams, arguments
and exit, signals passed on, the child gone with it; and one line of figures
per launch. ZELK_RUSAGE_WRAPPER names the built wrapper."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WRAPPER = os.environ.get("ZELK_RUSAGE_WRAPPER", "")

# The stand-in provider: echoes its arguments and stdin, reports the
# dispositions it started with, then does what argv[1] says.
CHILD = r"""
import os, signal, sys, time
action = sys.argv[1]
print("args", sys.argv[1:], flush=True)
print("sigint ignored", signal.getsignal(signal.SIGINT) == signal.SIG_IGN, flush=True)
print("stdin", sys.stdin.read().strip(), flush=True)
print("to stderr", file=sys.stderr, flush=True)
if action == "exit":
    sys.exit(int(sys.argv[2]))
if action == "wait-term":
    signal.signal(signal.SIGTERM, lambda *_: (print("got TERM", flush=True), sys.exit(7)))
    print("ready", flush=True)
    time.sleep(30)
if action == "sleep":
    print("ready", flush=True)
    time.sleep(30)
if action == "suicide":
    os.kill(os.getpid(), signal.SIGUSR1)
"""


@unittest.skipUnless(os.access(WRAPPER, os.X_OK), "ZELK_RUSAGE_WRAPPER is not set to the built wrapper")
class RusageWrapperTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelk-wrapper-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wrapper = os.path.join(self.dir, "terraform-provider-zelk")
        shutil.copy2(WRAPPER, self.wrapper)
        child = os.path.join(self.dir, "child.py")
        with open(child, "w", encoding="utf-8") as f:
            f.write(f"#!{sys.executable}\n{CHILD}")
        os.chmod(child, 0o755)
        os.symlink(child, os.path.join(self.dir, "real"))

    def launches(self):
        with open(os.path.join(self.dir, "rusage.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def start(self, *args, **kwargs):
        p = subprocess.Popen([self.wrapper, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kwargs)
        self.addCleanup(self.reap, p)
        return p

    @staticmethod
    def reap(p):
        if p.poll() is None:
            p.kill()
        p.wait()
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()

    def test_streams_arguments_and_exit_pass_through(self):
        for code in (0, 3):
            with self.subTest(code=code):
                p = self.start("exit", str(code), "two words")
                out, err = p.communicate("from stdin", timeout=30)
                self.assertEqual(p.returncode, code)
                self.assertIn("args ['exit', '%d', 'two words']" % code, out)
                self.assertIn("stdin from stdin", out)
                self.assertEqual(err, "to stderr\n")
        self.assertEqual([l["status"] for l in self.launches()], [0, 3])
        for launch in self.launches():
            self.assertGreater(launch["user_ms"] + launch["sys_ms"], 0)
            self.assertGreater(launch["max_rss_kib"], 1000)  # python, not the wrapper

    def test_ignored_signals_stay_ignored(self):
        p = self.start("exit", "0", preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        out, _ = p.communicate("", timeout=30)
        self.assertIn("sigint ignored True", out)
        p = self.start("exit", "0")
        out, _ = p.communicate("", timeout=30)
        self.assertIn("sigint ignored False", out)

    def test_signals_are_forwarded(self):
        p = self.start("wait-term")
        p.stdin.close()
        self.assertTrue(self.read_until(p, "ready"))
        p.send_signal(signal.SIGTERM)
        out = p.stdout.read()
        self.assertEqual(p.wait(30), 7)
        self.assertIn("got TERM", out)

    def test_child_killed_by_signal_kills_wrapper_alike(self):
        p = self.start("suicide")
        p.communicate("", timeout=30)
        self.assertEqual(p.returncode, -signal.SIGUSR1)
        self.assertEqual(self.launches()[-1]["status"], 128 + signal.SIGUSR1)

    def test_child_dies_with_wrapper(self):
        p = self.start("sleep")
        p.stdin.close()
        self.assertTrue(self.read_until(p, "ready"))
        children = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True)
        child = int(children.stdout.split()[0])
        p.kill()
        p.wait(30)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.alive(child):
            time.sleep(0.05)
        self.assertFalse(self.alive(child))

    @staticmethod
    def read_until(p, text):
        for line in p.stdout:
            if line.strip() == text:
                return True
        return False

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
