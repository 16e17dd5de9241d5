"""Debug mode: the provider started by hand with -debug, Terraform attached to
it through TF_REATTACH_PROVIDERS instead of launching one."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time

from harness import (PROVIDER_BINARY, READ_NAMES, REQUIRED_PROVIDERS, E2ETestCase, distinctive, provider_block,
                     read_file, registry_host)

SECRETS = {"DB_USER": distinctive("debug-user"), "DB_PASSWORD": distinctive("debug-pass")}

# No dev_overrides and nothing to install from: only the reattached process
# can serve the provider.
NO_OVERRIDES = """\
provider_installation {
  direct {}
}
"""


class DebugProvider:
    """terraform-provider-zelk -debug in a socket directory of its own."""

    def __init__(self, provider_directory, parent):
        self.tmpdir = tempfile.mkdtemp(prefix="debug-", dir=parent)
        self.stderr_path = os.path.join(self.tmpdir, "provider.stderr")
        self._stderr = open(self.stderr_path, "w", encoding="utf-8")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TF_", "ZELK_", "PLUGIN_"))}
        env["TMPDIR"] = self.tmpdir
        self.proc = subprocess.Popen(
            [os.path.join(provider_directory, PROVIDER_BINARY), "-debug"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr, env=env,
            encoding="utf-8")
        self.stdout = ""
        self.value = None
        deadline = time.monotonic() + 30
        while self.value is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.stdout += line
            match = re.search(r"export TF_REATTACH_PROVIDERS='([^']*)'$", line.rstrip("\n"))
            if match:
                self.value = match.group(1)

    def sockets(self):
        """Plugin sockets under TMPDIR, relative to it; the socket sits in a
        private directory of its own."""
        return sorted(os.path.relpath(os.path.join(top, name), self.tmpdir)
                      for top, dirs, files in os.walk(self.tmpdir)
                      for name in dirs + files if name.startswith("plugin"))

    def leftovers(self):
        """Whatever the provider left in TMPDIR besides its log."""
        return sorted(name for name in os.listdir(self.tmpdir) if name != "provider.stderr")

    def interrupt(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        finally:
            self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


class DebugModeTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    def test_plan_against_a_provider_started_with_debug(self):
        provider = DebugProvider(self.provider_directory, self.tmp)
        self.addCleanup(provider.close)
        self.assertIsNotNone(provider.value, "no TF_REATTACH_PROVIDERS line\n" + provider.stdout
                             + read_file(provider.stderr_path))
        reattach = json.loads(provider.value)
        self.assertEqual(list(reattach), ["registry.terraform.io/zelklab/zelk"])
        entry = reattach["registry.terraform.io/zelklab/zelk"]
        self.assertEqual(entry["Pid"], provider.proc.pid)
        self.assertEqual(entry["Addr"]["Network"], "unix")
        self.assertEqual(provider.sockets(), [os.path.relpath(entry["Addr"]["String"], provider.tmpdir)])

        # The CLI in use names the provider by its own registry host.
        address = f"{registry_host(self.tf_path)}/zelklab/zelk"
        env = {"TF_REATTACH_PROVIDERS": json.dumps({address: entry})}
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + READ_NAMES,
                            cli_config=NO_OVERRIDES)
        for _ in range(2):  # Terraform leaves the process serving for the next run
            self.server.clear_requests()
            plan = self.tf(ws, "plan", "-no-color", env=env, starts_provider=False)
            self.assertRegex(plan.stdout, r'\+ names = \[\s*\+ "DB_PASSWORD",\s*\+ "DB_USER",\s*\]',
                             plan.describe())
            self.assertNotIn("starting plugin", plan.log, "Terraform launched a provider itself")
            request = self.server.wait_for_request(project="demo", env="dev")
            self.assertEqual(request["authorization"], "match")
            self.assertIsNone(provider.proc.poll(), "the debug provider stopped with Terraform")

        self.assertEqual(provider.interrupt(), 0)
        self.assertEqual(provider.leftovers(), [], "socket or its directory left behind")
        log = read_file(provider.stderr_path)
        self.assertIn("plugin address", log, "log records go to the terminal as they are")
        for value in [self.token, *SECRETS.values()]:
            self.assertNotIn(value, log)
