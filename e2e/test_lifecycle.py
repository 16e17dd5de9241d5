"""The provider process under Terraform: interrupts, shutdown and logging."""

import os
import re
import signal
import time
import unittest

from harness import PROVIDER_LOGGER, REQUIRED_PROVIDERS, E2ETestCase, distinctive, plugin_exits, provider_block

ROOT = {"ALPHA": distinctive("alpha-secret"), "BETA": distinctive("beta-secret")}
DATABASE = {"DB_PASSWORD": distinctive("db-secret")}

READS = """
data "zelk_secrets" "root" {
  project     = "demo"
  environment = "dev"
}

data "zelk_secrets" "database" {
  project     = "demo"
  environment = "dev"
  folder      = "/database"
}

output "all" {
  value     = merge(data.zelk_secrets.root.values, data.zelk_secrets.database.values)
  sensitive = true
}
"""

STALLED = """
data "zelk_secrets" "stalled" {
  project     = "stall"
  environment = "dev"
}
"""


def provider_lines(log):
    return [line for line in log.splitlines() if f"{PROVIDER_LOGGER}:" in line]


class InterruptTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": ROOT}}, "stall": {"dev": {"/": {"NEVER": distinctive("never")}}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.add_fault(project="stall", stall=True)

    def test_ctrl_c_during_a_stalled_read(self):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + STALLED)
        started = time.monotonic()
        proc, log_path = ws.start("plan", "-no-color")
        try:
            self.server.wait_for_request(project="stall", predicate=lambda r: r.get("status") == "stalled")
        except AssertionError:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise AssertionError(f"the read never reached the server\n{out}\n{err}")

        interrupted = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C in a terminal signals the whole group
        result = ws.finish(proc, log_path, ["plan", "-no-color"], started, timeout=20)
        stopped_after = time.monotonic() - interrupted

        self.assertLess(stopped_after, 20, result.describe())
        self.assertNotEqual(result.rc, 0, result.describe())
        self.check_run(result, rc=None)
        self.assertIn("Interrupt received", result.stdout, result.describe())
        # the provider abandoned the HTTP exchange instead of waiting for it
        stalled = self.server.wait_for_request(project="stall", timeout=5,
                                               predicate=lambda r: r.get("stall_ended"))
        self.assertEqual(stalled["stall_ended"], "client closed")
        starts, clean, _ = plugin_exits(result.log)
        self.assertGreater(starts, 0)
        self.assertEqual(clean, starts, "the provider must exit by itself with status 0")


class LoggingTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": ROOT, "/database": DATABASE}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.add_fault(project="boom", status=500, body="boom")

    def test_records_are_parsed_by_terraform(self):
        ws = self.workspace(REQUIRED_PROVIDERS + 'provider "zelk" {}\n' + READS)
        env = {"ZELK_ENDPOINT": self.server.url, "ZELK_TOKEN": self.token}
        result = self.tf(ws, "apply", "-auto-approve", "-no-color", env=env)
        lines = provider_lines(result.log)
        self.assertTrue(lines, "no records from the provider in the Terraform log")
        # a JSON record that Terraform could not parse is logged verbatim
        self.assertEqual([line for line in lines if '"@message"' in line or '"@level"' in line], [])

        def records(rpc, module="sdk.proto"):
            return [line for line in lines if f"@module={module}" in line and f"tf_rpc={rpc}" in line]

        for rpc in ("GetProviderSchema", "ValidateProviderConfig", "ConfigureProvider",
                    "ValidateDataResourceConfig", "ReadDataSource"):
            with self.subTest(rpc=rpc):
                self.assertTrue(records(rpc), f"no sdk.proto record for {rpc}")
        reads = records("ReadDataSource")
        self.assertTrue(any("Received request" in line for line in reads))
        self.assertTrue(any("Served request" in line for line in reads))
        self.assertTrue(all("tf_data_source_type=zelk_secrets" in line for line in reads))
        self.assertTrue(all(re.search(r"tf_req_id=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                                      line) for line in reads))
        starts, clean, _ = plugin_exits(result.log)
        self.assertGreaterEqual(starts, 3)
        self.assertEqual(clean, starts)

    def test_levels_from_the_environment(self):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + READS)
        cases = [
            ({}, {"sdk", "sdk.proto", "sdk.framework"}),
            ({"TF_LOG_SDK_PROTO": "off"}, {"sdk", "sdk.framework"}),
            ({"TF_LOG_SDK_FRAMEWORK": "off"}, {"sdk", "sdk.proto"}),
            ({"TF_LOG_SDK": "OFF"}, set()),  # sdk.proto and sdk.framework follow sdk
            ({"TF_LOG_SDK": "off", "TF_LOG_SDK_PROTO": " Trace "}, {"sdk.proto"}),
        ]
        for env, modules in cases:
            with self.subTest(env=env):
                result = self.tf(ws, "plan", "-no-color", env=env)
                # the whole module name: "sdk" must not stand for "sdk.framework"
                seen = set(re.findall(r"@module=(\S+)", "\n".join(provider_lines(result.log))))
                self.assertEqual(seen, modules)

    def test_error_diagnostics_are_logged_without_secrets(self):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + """
            data "zelk_secrets" "boom" {
              project     = "boom"
              environment = "dev"
            }
            """)
        result = self.tf(ws, "plan", "-no-color", rc=1)
        self.assert_errors(result, ("zelk returned an error", "HTTP 500: boom"))
        errors = [line for line in provider_lines(result.log)
                  if "Response contains error diagnostic" in line and "@module=sdk.proto" in line]
        self.assertTrue(errors, "the error diagnostic was not logged by the protocol layer")
        self.assertIn("diagnostic_summary=\"zelk returned an error\"", errors[0])


if __name__ == "__main__":
    unittest.main()
