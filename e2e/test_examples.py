"""The examples: version pins that follow the release, and the `terraform test`
example run both ways, against a mocked provider and against a server."""

import glob
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import PROVIDER_BINARY, REPO, E2ETestCase, read_file, registry_host, terraform_cli

EXAMPLES = os.path.join(REPO, "examples")
TESTING = os.path.join(EXAMPLES, "testing")
# Examples that run on their own, so each must say which provider release it wants.
ROOT_MODULES = ["provider/provider.tf", "quickstart/main.tf", "testing/main.tf"]


def release_version():
    """The version of the newest CHANGELOG entry: the release being made or the last one."""
    changelog = read_file(os.path.join(REPO, "CHANGELOG.md"))
    match = re.search(r"^## (\d+\.\d+\.\d+)\b", changelog, re.M)
    if not match:
        raise AssertionError("CHANGELOG.md has no '## X.Y.Z' entry")
    return match.group(1)


def zelk_requirements(text):
    """The bodies of `zelk = { ... }` entries in required_providers blocks."""
    return re.findall(r"^\s*zelk = \{\n(.*?)^\s*\}", text, re.M | re.S)


class VersionPinTest(unittest.TestCase):
    def test_examples_pin_the_release(self):
        want = f'version = "~> {release_version()}"'
        files = sorted(glob.glob(os.path.join(EXAMPLES, "**", "*.tf"), recursive=True))
        pinned = []
        for path in files:
            name = os.path.relpath(path, EXAMPLES)
            for body in zelk_requirements(read_file(path)):
                with self.subTest(name):
                    self.assertEqual(re.findall(r"version\s*=\s*\"[^\"]*\"", body), [want])
                    pinned.append(name)
        self.assertEqual(sorted(set(pinned) & set(ROOT_MODULES)), sorted(ROOT_MODULES))

    def test_docs_name_the_release(self):
        text = read_file(os.path.join(REPO, "docs", "index.md"))
        mentions = re.findall(r"~> (\d+\.\d+\.\d+)", text) + re.findall(r"(\d+\.\d+\.\d+)-rc\.1", text)
        self.assertTrue(mentions)
        self.assertEqual(set(mentions), {release_version()})


class ExampleTextTest(unittest.TestCase):
    def test_formatted(self):
        result = subprocess.run([terraform_cli(), "fmt", "-check", "-recursive", "-diff", EXAMPLES],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, TF_CLI_CONFIG_FILE=os.devnull))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_testing_section_of_the_docs_shows_the_example(self):
        text = read_file(os.path.join(REPO, "docs", "index.md"))
        section = text.split("## Testing your configuration\n", 1)[1].split("\n## ", 1)[0]
        blocks = re.findall(r"```terraform\n(.*?)```", section, re.S)
        self.assertEqual(len(blocks), 3, section)
        main = read_file(os.path.join(TESTING, "main.tf"))
        self.assertIn(blocks[0], main)
        self.assertEqual(blocks[1:], [read_file(os.path.join(TESTING, "tests", name))
                                      for name in ("mock.tftest.hcl", "server.tftest.hcl")])


MIRROR_CONFIG = """\
provider_installation {
  filesystem_mirror {
    path    = %s
    include = ["zelklab/zelk"]
  }
  direct {
    exclude = ["zelklab/zelk"]
  }
}
"""

REQUIRE = """\
terraform {
  required_providers {
    zelk = {
      source  = "zelklab/zelk"
      version = "%s"
    }
  }
}
"""


class PrereleaseTest(E2ETestCase):
    """What the examples' constraint does with a prerelease of the release it names."""

    def test_only_an_exact_constraint_installs_a_prerelease(self):
        release = release_version()
        prerelease = release + "-rc.1"
        mirror = os.path.join(self.tmp, "mirror")
        package = os.path.join(mirror, registry_host(self.tf_path), "zelklab", "zelk", prerelease, "linux_amd64")
        os.makedirs(package)
        shutil.copy2(os.path.join(self.provider_directory, PROVIDER_BINARY),
                     os.path.join(package, f"{PROVIDER_BINARY}_v{prerelease}"))
        cli_config = MIRROR_CONFIG % json.dumps(mirror)

        result = self.tf(self.workspace(REQUIRE % f"~> {release}", cli_config=cli_config), "init", "-no-color",
                         rc=1)
        self.assertIn(f"no available releases match the given constraints ~> {release}",
                      " ".join(result.stderr.split()))
        result = self.tf(self.workspace(REQUIRE % prerelease, cli_config=cli_config), "init", "-no-color")
        self.assertIn(f"Installed zelklab/zelk v{prerelease}", result.stdout)


def load_sample():
    return json.loads(read_file(os.path.join(REPO, "tools", "sample_secrets.json")))


class TerraformTestExampleTest(E2ETestCase):
    """examples/testing/ as a user runs it, with the build under dev_overrides."""

    DATA = load_sample()

    @classmethod
    def secret_values(cls):
        # The sample's short values (a port, a loopback address) show up
        # innocently in logs; these two must not.
        dev = cls.DATA["demo"]["dev"]
        return {dev["/"]["API_KEY"], dev["/database"]["DB_PASSWORD"]}

    def example_workspace(self, main_tf=None):
        ws = self.workspace()
        shutil.copytree(TESTING, ws.path, dirs_exist_ok=True)
        if main_tf is not None:
            ws.write("main.tf", main_tf)
        return ws

    def setUp(self):
        self.server.clear_requests()

    def test_mock_run_needs_no_server(self):
        ws = self.example_workspace()
        result = self.tf(ws, "test", "-no-color", "-filter=tests/mock.tftest.hcl")
        self.assertIn("Success! 1 passed, 0 failed.", result.stdout)
        self.assertEqual(self.server.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(ws.path, "terraform.tfstate")))

    def test_mock_run_catches_a_broken_configuration(self):
        main = read_file(os.path.join(TESTING, "main.tf"))
        broken = main.replace('${local.db["DB_USER"]}:${local.db["DB_PASSWORD"]}',
                              '${local.db["DB_PASSWORD"]}:${local.db["DB_USER"]}')
        self.assertNotEqual(broken, main)
        result = self.tf(self.example_workspace(broken), "test", "-no-color", "-filter=tests/mock.tftest.hcl",
                         rc=1)
        self.assertIn("Failure! 0 passed, 1 failed.", result.stdout)
        self.assert_errors(result, ("Test assertion failed", "database_url is not built from the folder's secrets"))

    def test_server_run_reads_the_folder(self):
        ws = self.example_workspace()
        env = {"TF_VAR_zelk_endpoint": self.server.url, "TF_VAR_zelk_token": self.token}
        result = self.tf(ws, "test", "-no-color", "-filter=tests/server.tftest.hcl", env=env)
        self.assertIn("Success! 1 passed, 0 failed.", result.stdout)
        self.assertEqual({r["query"] for r in self.server.requests()}, {"env=dev&folder=%2Fdatabase&project=demo"})
        self.assertFalse(os.path.exists(os.path.join(ws.path, "terraform.tfstate")))


if __name__ == "__main__":
    unittest.main()
