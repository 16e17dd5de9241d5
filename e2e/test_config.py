"""Where the provider's endpoint and token come from."""

import json
import os
import unittest

from harness import PROVIDER_FROM_VARIABLES, REQUIRED_PROVIDERS, DevServer, E2ETestCase, distinctive, free_port, provider_block

READ_ROOT = """
data "zelk_secrets" "root" {
  project     = "demo"
  environment = "dev"
}
"""


class ProviderConfigTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": {"WHO": distinctive("who")}}}}

    def setUp(self):
        self.server.clear_requests()
        self.dead = f"http://127.0.0.1:{free_port()}"

    def assert_server_read(self, count=1):
        requests = self.server.requests()
        self.assertEqual([(r["query"], r["authorization"], r["status"]) for r in requests],
                         [("env=dev&project=demo", "match", 200)] * count)

    def test_configured_in_the_block(self):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + READ_ROOT)
        self.tf(ws, "plan", "-no-color")
        self.assert_server_read()

    def test_configured_only_by_environment(self):
        env = {"ZELK_ENDPOINT": self.server.url, "ZELK_TOKEN": self.token}
        blocks = {
            "no provider block": "",
            "empty provider block": 'provider "zelk" {}\n',
            "empty strings in the block": 'provider "zelk" {\n  endpoint = ""\n  token    = ""\n}\n',
            "nulls in the block": 'provider "zelk" {\n  endpoint = null\n  token    = null\n}\n',
        }
        for name, block in blocks.items():
            with self.subTest(name):
                self.server.clear_requests()
                ws = self.workspace(REQUIRED_PROVIDERS + block + READ_ROOT)
                self.tf(ws, "plan", "-no-color", env=env)
                self.assert_server_read()

    def test_configuration_wins_over_environment(self):
        wrong_token = distinctive("tok-wrong")
        cases = [
            ("both configured", provider_block(self.server.url, self.token),
             {"ZELK_ENDPOINT": self.dead, "ZELK_TOKEN": wrong_token}, 0),
            ("endpoint configured, token from the environment",
             f'provider "zelk" {{\n  endpoint = "{self.server.url}"\n}}\n',
             {"ZELK_ENDPOINT": self.dead, "ZELK_TOKEN": self.token}, 0),
            ("token configured, endpoint from the environment",
             f'provider "zelk" {{\n  token = "{self.token}"\n}}\n',
             {"ZELK_ENDPOINT": self.server.url, "ZELK_TOKEN": wrong_token}, 0),
            ("a wrong configured token is used all the same",
             f'provider "zelk" {{\n  endpoint = "{self.server.url}"\n  token = "{wrong_token}"\n}}\n',
             {"ZELK_TOKEN": self.token}, 1),
        ]
        for name, block, env, rc in cases:
            with self.subTest(name):
                self.server.clear_requests()
                ws = self.workspace(REQUIRED_PROVIDERS + block + READ_ROOT)
                result = self.tf(ws, "plan", "-no-color", rc=rc, env=env)
                if rc == 0:
                    self.assert_server_read()
                else:
                    self.assert_errors(result, ("zelk returned an error", "HTTP 401: unauthorized"))
                    self.assertNotIn(wrong_token, result.stderr + result.stdout + result.log)

    def test_values_from_variables(self):
        ws = self.workspace(REQUIRED_PROVIDERS + PROVIDER_FROM_VARIABLES + READ_ROOT)
        # validate sees both values as unknown and must accept them
        result = self.tf(ws, "validate", "-no-color")
        self.assertIn("Success! The configuration is valid", result.stdout)
        self.assertEqual(self.server.requests(), [])

        self.tf(ws, "plan", "-no-color", env={"TF_VAR_endpoint": self.server.url, "TF_VAR_token": self.token})
        self.assert_server_read()

    def test_unknown_token_during_plan(self):
        # The token comes from a resource that does not exist yet, so it is
        # unknown while planning; the environment fills in for it.
        ws = self.workspace(REQUIRED_PROVIDERS + f"""
            variable "token" {{
              type      = string
              sensitive = true
            }}

            resource "terraform_data" "token" {{
              input = var.token
            }}

            provider "zelk" {{
              endpoint = "{self.server.url}"
              token    = terraform_data.token.output
            }}
            """ + READ_ROOT)
        env = {"TF_VAR_token": self.token}
        self.tf(ws, "plan", "-no-color", env=dict(env, ZELK_TOKEN=self.token))
        self.assert_server_read()
        result = self.tf(ws, "plan", "-no-color", rc=1, env=env)
        self.assert_errors(result, ("Missing token", "Set provider `token` or the ZELK_TOKEN environment variable."))

    def test_aliases_talk_to_their_own_servers(self):
        other_token = distinctive("tok-other")
        other = DevServer({"demo": {"dev": {"/": {"WHO": distinctive("other")}}}}, other_token,
                          os.path.join(self.tmp, "other-server"))
        self.addCleanup(other.stop)
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + f"""
            provider "zelk" {{
              alias    = "other"
              endpoint = "{other.url}"
            }}

            data "zelk_secrets" "here" {{
              project     = "demo"
              environment = "dev"
            }}

            data "zelk_secrets" "there" {{
              provider    = zelk.other
              project     = "demo"
              environment = "dev"
            }}

            output "who" {{
              value     = [data.zelk_secrets.here.values["WHO"], data.zelk_secrets.there.values["WHO"]]
              sensitive = true
            }}
            """)
        self.tf(ws, "apply", "-auto-approve", "-no-color", env={"ZELK_TOKEN": other_token})
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["who"]["value"],
                         [self.DATA["demo"]["dev"]["/"]["WHO"], other.data["demo"]["dev"]["/"]["WHO"]])
        for server in (self.server, other):
            self.assertEqual({r["authorization"] for r in server.requests()}, {"match"})

    def test_loopback_requests_bypass_proxies(self):
        proxy = {name: self.dead for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy")}
        proxy.update({"NO_PROXY": None, "no_proxy": None})
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + READ_ROOT)
        self.tf(ws, "plan", "-no-color", env=proxy)
        self.assert_server_read()


if __name__ == "__main__":
    unittest.main()
