"""Local modules with the build under dev_overrides: `terraform get`, no `init`."""

import json
import unittest

from harness import PROVIDER_FROM_VARIABLES, REQUIRED_PROVIDERS, E2ETestCase, distinctive

ROOT = REQUIRED_PROVIDERS + PROVIDER_FROM_VARIABLES + """
module "app" {
  source = "./modules/app"
}

output "names" {
  value = module.app.names
}
"""

MODULE = REQUIRED_PROVIDERS + """
data "zelk_secrets" "app" {
  project     = "demo"
  environment = "dev"
}

output "names" {
  value = sort(nonsensitive(keys(data.zelk_secrets.app.values)))
}
"""


class LocalModuleTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": {"API_KEY": distinctive("api-key"), "DB_URL": distinctive("db-url")}}}}

    def test_get_is_enough(self):
        ws = self.workspace(ROOT, files={"modules/app/main.tf": MODULE})
        env = {"TF_VAR_endpoint": self.server.url, "TF_VAR_token": self.token}
        result = self.tf(ws, "get", "-no-color", starts_provider=False)
        self.assertIn("- app in modules/app", result.stdout)
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=env)
        outputs = json.loads(self.tf(ws, "output", "-json").stdout)
        self.assertEqual(outputs["names"]["value"], ["API_KEY", "DB_URL"])
        # while init asks the registry for the overridden provider: none offline
        result = self.tf(ws, "init", "-no-color", "-input=false", rc=1)
        self.assertIn("Failed to query available provider packages", result.stderr)


if __name__ == "__main__":
    unittest.main()
