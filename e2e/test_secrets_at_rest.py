"""What saved plans and the state hold: the secrets always, the token only
when it comes from a variable that is not ephemeral."""

import os
import unittest
import zipfile

from harness import REQUIRED_PROVIDERS, E2ETestCase, distinctive

DATABASE = {"DB_PASSWORD": distinctive("db-password")}

CONFIG = REQUIRED_PROVIDERS + """
variable "endpoint" {
  type = string
}

variable "zelk_token" {
  type    = string
  default = null
  %s
}

provider "zelk" {
  endpoint = var.endpoint
  token    = var.zelk_token
}

data "zelk_secrets" "database" {
  project     = "demo"
  environment = "dev"
  folder      = "/database"
}

output "password" {
  value     = data.zelk_secrets.database.values["DB_PASSWORD"]
  sensitive = true
}
"""


def plan_file_bytes(path):
    """The unpacked members of a saved plan (a zip archive), one after another."""
    with zipfile.ZipFile(path) as archive:
        return b"".join(archive.read(name) for name in archive.namelist())


class SecretsAtRestTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/database": DATABASE}}}

    def saved_plan_and_state(self, declaration, env):
        """Plans to a file and applies it; returns (plan bytes, state bytes)."""
        ws = self.workspace(CONFIG % declaration)
        env = {"TF_VAR_endpoint": self.server.url, **env}
        self.tf(ws, "plan", "-no-color", "-out=saved.tfplan", env=env)
        plan = plan_file_bytes(os.path.join(ws.path, "saved.tfplan"))
        self.tf(ws, "apply", "-no-color", "saved.tfplan", env=env)
        with open(os.path.join(ws.path, "terraform.tfstate"), "rb") as f:
            return plan, f.read()

    def test_where_the_token_and_the_secrets_end_up(self):
        token = self.token.encode()
        password = DATABASE["DB_PASSWORD"].encode()
        cases = [
            # name, variable declaration, environment, token in the plan file
            ("ephemeral variable", "ephemeral = true", {"TF_VAR_zelk_token": self.token}, False),
            ("ZELK_TOKEN", "", {"ZELK_TOKEN": self.token}, False),
            ("sensitive variable", "sensitive = true", {"TF_VAR_zelk_token": self.token}, True),
        ]
        for name, declaration, env, token_in_plan in cases:
            with self.subTest(name):
                plan, state = self.saved_plan_and_state(declaration, env)
                self.assertEqual(token in plan, token_in_plan)
                self.assertNotIn(token, state)
                # Whatever carries the token, the secrets are in both.
                self.assertIn(password, plan)
                self.assertIn(password, state)

    def test_applying_a_saved_plan_needs_the_ephemeral_variable_again(self):
        ws = self.workspace(CONFIG % "ephemeral = true")
        env = {"TF_VAR_endpoint": self.server.url, "TF_VAR_zelk_token": self.token}
        self.tf(ws, "plan", "-no-color", "-out=saved.tfplan", env=env)
        result = self.tf(ws, "apply", "-no-color", "saved.tfplan", rc=1, env={"TF_VAR_endpoint": self.server.url})
        self.assert_errors(result, ("No value for required variable",
                                    'The ephemeral input variable "zelk_token" was set during the plan phase, '
                                    "and so must also be set during the apply phase."))


if __name__ == "__main__":
    unittest.main()
