"""A server that never answers, and the job timeout that ends the wait."""

import os
import shutil
import signal
import time
import unittest

from harness import REQUIRED_PROVIDERS, E2ETestCase, Workspace, distinctive, plugin_exits, provider_block

STALLED = """
data "zelk_secrets" "stalled" {
  project     = "stall"
  environment = "dev"
}
"""


class JobTimeoutTest(E2ETestCase):
    """`timeout` around terraform, as a CI job does it."""

    DATA = {"stall": {"dev": {"/": {"NEVER": distinctive("never")}}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.timeout = shutil.which("timeout")
        cls.server.add_fault(project="stall", stall=True)

    def setUp(self):
        if not self.timeout:
            self.skipTest("no timeout(1) on this machine")
        self.server.clear_requests()

    def timed_out_plan(self, *timeout_args):
        """Runs plan under `timeout`, which expires once the read waits on the
        server; returns the result and the seconds from expiry to the end."""
        ws = Workspace(self.tf_path, self.provider_directory, self.tmp)
        ws.write("main.tf", REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + STALLED)
        ws._command = lambda args: [self.timeout, *timeout_args, "600", self.tf_path, *args]
        started = time.monotonic()
        proc, log_path = ws.start("plan", "-no-color")
        try:
            self.server.wait_for_request(project="stall", predicate=lambda r: r.get("status") == "stalled")
        except AssertionError:
            os.killpg(proc.pid, signal.SIGKILL)
            raise
        # timeout(1) counts SIGALRM as its time running out.
        expired = time.monotonic()
        os.kill(proc.pid, signal.SIGALRM)
        result = ws.finish(proc, log_path, ["plan", "-no-color"], started, timeout=60)
        return result, time.monotonic() - expired

    def assert_stall_abandoned(self):
        stalled = self.server.wait_for_request(project="stall", timeout=5, predicate=lambda r: r.get("stall_ended"))
        self.assertEqual(stalled["stall_ended"], "client closed")

    def test_interrupt_ends_the_read(self):
        result, took = self.timed_out_plan("--signal=INT")
        self.check_run(result, rc=124)
        self.assertLess(took, 10, result.describe())
        # Which error Terraform shows depends on whether the read's own
        # answer arrives before it gives up on the graph walk.
        # Terraform may show both.
        diags = result.diagnostics()
        self.assertTrue(diags, result.describe())
        for diag in diags:
            self.assertIn(diag.summary, ("operation canceled", "zelk request failed"), result.describe())
            if diag.summary == "zelk request failed":
                self.assertTrue(diag.body.endswith(
                    f'Get "{self.server.url}/api/resolve?env=dev&project=stall": context canceled'),
                    result.describe())
        self.assert_stall_abandoned()

    def test_terminate_to_the_group_ends_the_provider(self):
        # GNU timeout's default: SIGTERM to terraform and its process group,
        # the provider included, which ends at once as a Go provider does.
        result, took = self.timed_out_plan()
        self.assertEqual(result.rc, 124, result.describe())
        self.assertEqual(result.leftovers, [], result.describe())
        self.assertLess(took, 10, result.describe())
        summaries = {d.summary for d in result.diagnostics()}
        self.assertTrue(summaries, result.describe())
        self.assertLessEqual(summaries, {"operation canceled", "zelk request failed", "Plugin did not respond",
                                         "Request cancelled"}, result.describe())
        starts, clean, unclean = plugin_exits(result.log)
        self.assertEqual((clean, len(unclean)), (starts - 1, 1), result.describe())
        self.assertIn("signal: terminated", unclean[0])
        self.assertNotIn(self.token, result.stdout + result.stderr + result.log)
        self.assert_stall_abandoned()


if __name__ == "__main__":
    unittest.main()
