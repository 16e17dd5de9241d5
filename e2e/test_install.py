"""How Terraform finds, installs and describes the provider."""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

from harness import (PROVIDER_BINARY, PROVIDER_FROM_VARIABLES, REPO, REQUIRED_PROVIDERS, E2ETestCase, distinctive, read_file,
                     registry_host)
from release_fixture import export_key, make_signing_key, run, sign

MIRROR_VERSION = "0.0.1"

MIRROR_CONFIG = """\
provider_installation {{
{dev_overrides}  filesystem_mirror {{
    path    = {mirror}
    include = ["zelklab/zelk"]
  }}
  direct {{
    exclude = ["zelklab/zelk"]
  }}
}}
"""

MODULE_CALL = PROVIDER_FROM_VARIABLES + """
module "app" {
  source = "./modules/app"
}

output "app" {
  value     = module.app.secrets
  sensitive = true
}
"""

MODULE = REQUIRED_PROVIDERS + """
data "zelk_secrets" "app" {
  project     = "demo"
  environment = "dev"
}

output "secrets" {
  value     = data.zelk_secrets.app.values
  sensitive = true
}
"""


def attribute(type_, description, **flags):
    return {"type": type_, "description": description, "description_kind": "markdown", **flags}


EXPECTED_SCHEMA = {
    "provider": {
        "version": 0,
        "block": {
            "attributes": {
                "endpoint": attribute("string", "Base URL of the zelk server. Falls back to the ZELK_ENDPOINT env var.",
                                      optional=True),
                "token": attribute("string", "zelk service token. Falls back to the ZELK_TOKEN env var.",
                                   optional=True, sensitive=True),
            },
            "description": "Read secrets from a self-hosted zelk server.",
            "description_kind": "markdown",
        },
    },
    "data_source_schemas": {
        "zelk_secrets": {
            "version": 0,
            "block": {
                "attributes": {
                    "environment": attribute("string", "Environment slug (e.g. prod).", required=True),
                    "folder": attribute("string", "Optional folder path (e.g. /database). Defaults to the root.",
                                        optional=True),
                    "project": attribute("string", "Project slug.", required=True),
                    "values": attribute(["map", "string"], "Resolved secret key/value pairs.",
                                        computed=True, sensitive=True),
                },
                "description": "Resolves the secrets for a zelk project/environment/folder into a map.",
                "description_kind": "markdown",
            },
        },
    },
}


class SchemaTest(E2ETestCase):
    def test_providers_schema_json(self):
        ws = self.workspace(REQUIRED_PROVIDERS)
        result = self.tf(ws, "providers", "schema", "-json")
        schemas = json.loads(result.stdout)["provider_schemas"]
        self.assertEqual(schemas, {f"{registry_host(self.tf_path)}/zelklab/zelk": EXPECTED_SCHEMA})

    def test_started_by_hand(self):
        binary = os.path.join(self.provider_directory, PROVIDER_BINARY)
        env = {k: v for k, v in os.environ.items() if k != "TF_PLUGIN_MAGIC_COOKIE"}
        result = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "This binary is a plugin. These are not meant to be executed directly.\n"
                         "Please execute the program that consumes these plugins, which will\n"
                         "load any plugins automatically\n")


def render_schema_doc(block):
    """The Schema section of a registry doc page for a schema block."""
    groups = {"Required": [], "Optional": [], "Read-Only": []}
    for name, attr in sorted(block["attributes"].items()):
        group = "Required" if attr.get("required") else "Optional" if attr.get("optional") else "Read-Only"
        type_ = "String" if attr["type"] == "string" else "Map of String"
        flags = ", Sensitive" if attr.get("sensitive") else ""
        groups[group].append(f"- `{name}` ({type_}{flags}) {attr['description']}")
    parts = ["## Schema"]
    for group, lines in groups.items():
        if lines:
            parts.append(f"### {group}\n\n" + "\n".join(lines))
    return "\n\n".join(parts) + "\n"


class DocsTest(unittest.TestCase):
    """The registry docs say what the schema says and embed the examples."""

    PAGES = [
        ("docs/index.md", EXPECTED_SCHEMA["provider"]["block"], "examples/provider/provider.tf"),
        ("docs/data-sources/secrets.md", EXPECTED_SCHEMA["data_source_schemas"]["zelk_secrets"]["block"],
         "examples/data-sources/zelk_secrets/data-source.tf"),
    ]

    def test_pages(self):
        for page, block, example in self.PAGES:
            with self.subTest(page):
                text = read_file(os.path.join(REPO, page))
                front = re.match(r"---\npage_title: \"([^\"]+)\"\n(.*?)\n---\n", text, re.S)
                self.assertTrue(front, "front matter with page_title")
                self.assertIn(block["description"], front.group(2))
                self.assertTrue(text.endswith(render_schema_doc(block)), text[-600:])
                self.assertIn("## Example Usage\n\n```terraform\n" + read_file(os.path.join(REPO, example)), text)


class InstallTest(E2ETestCase):
    """`terraform init` offline, for configurations that need it (here: a module)."""

    SECRETS = {"APP": distinctive("app-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The unpacked filesystem-mirror layout, holding a copy of the build.
        cls.mirror = os.path.join(cls.tmp, "mirror")
        package = os.path.join(cls.mirror, registry_host(cls.tf_path), "zelklab", "zelk", MIRROR_VERSION,
                               "linux_amd64")
        os.makedirs(package)
        shutil.copy2(os.path.join(cls.provider_directory, PROVIDER_BINARY),
                     os.path.join(package, f"{PROVIDER_BINARY}_v{MIRROR_VERSION}"))

    def setUp(self):
        self.vars = {"TF_VAR_endpoint": self.server.url, "TF_VAR_token": self.token}

    def module_workspace(self, cli_config):
        return self.workspace(REQUIRED_PROVIDERS + MODULE_CALL, cli_config=cli_config, files={"modules/app/main.tf": MODULE})

    def apply_and_check(self, ws):
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.vars)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["app"]["value"], self.SECRETS)

    def test_module_needs_init(self):
        ws = self.module_workspace(None)
        # Terraform stops at the missing module before it launches the provider.
        result = self.tf(ws, "plan", "-no-color", rc=1, env=self.vars, starts_provider=False)
        self.assertIn("Module not installed", result.stderr)

    def test_init_from_a_local_mirror(self):
        ws = self.module_workspace(MIRROR_CONFIG.format(dev_overrides="", mirror=json.dumps(self.mirror)))
        result = self.tf(ws, "init", "-no-color", "-input=false")
        self.assertIn(f"Installed zelklab/zelk v{MIRROR_VERSION}", result.stdout)
        self.assertTrue(os.path.exists(os.path.join(ws.path, ".terraform.lock.hcl")))
        self.apply_and_check(ws)

    def test_init_beside_dev_overrides(self):
        overrides = '  dev_overrides {\n    "zelklab/zelk" = %s\n  }\n' % json.dumps(self.provider_directory)
        ws = self.module_workspace(MIRROR_CONFIG.format(dev_overrides=overrides, mirror=json.dumps(self.mirror)))
        self.tf(ws, "init", "-no-color", "-input=false")
        self.apply_and_check(ws)
        # the runs after init used the build, not the mirrored copy
        log = read_file(os.path.join(ws.path, f".terraform-{ws.runs - 1}.log"))
        self.assertIn(f"starting plugin: path={os.path.join(self.provider_directory, PROVIDER_BINARY)}", log)

def load_sample():
    return json.loads(read_file(os.path.join(REPO, "tools", "sample_secrets.json")))


class ExamplesTest(E2ETestCase):
    """The quickstart and the registry examples work against the real provider."""

    DATA = load_sample()

    @classmethod
    def secret_values(cls):
        return {folders[name][key] for folders in cls.DATA["demo"].values()
                for name, key in (("/", "API_KEY"), ("/database", "DB_PASSWORD"))}

    def test_quickstart_reads_the_sample_secrets(self):
        ws = self.workspace(read_file(os.path.join(REPO, "examples", "quickstart", "main.tf")))
        env = {"TF_VAR_zelk_endpoint": self.server.url, "TF_VAR_zelk_token": self.token}
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=env)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        dev = self.DATA["demo"]["dev"]
        self.assertEqual({name: o["value"] for name, o in outputs.items()}, {
            "app_secrets": dev["/"],
            "database_secrets": dev["/database"],
            "database_secret_names": sorted(dev["/database"]),
        })
        # the same configuration with the environment variables instead
        env = {"ZELK_ENDPOINT": self.server.url, "ZELK_TOKEN": self.token, "TF_VAR_environment": "prod"}
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=env)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["database_secrets"]["value"], self.DATA["demo"]["prod"]["/database"])

    def test_registry_examples_validate(self):
        for example in ("provider/provider.tf", "data-sources/zelk_secrets/data-source.tf"):
            with self.subTest(example):
                ws = self.workspace(read_file(os.path.join(REPO, "examples", example)))
                if "required_providers" not in read_file(os.path.join(ws.path, "main.tf")):
                    ws.write("versions.tf", REQUIRED_PROVIDERS)
                result = self.tf(ws, "validate", "-no-color")
                self.assertIn("Success! The configuration is valid", result.stdout)


def write_zip(path, entries):
    """A zip made as a hostile packager would: entries are (name, kind, data),
    kind one of "file", "symlink" (data: the link target) and "dir"."""
    modes = {"file": stat.S_IFREG | 0o755, "symlink": stat.S_IFLNK | 0o777, "dir": stat.S_IFDIR | 0o755}
    with zipfile.ZipFile(path, "w") as z:
        for name, kind, data in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3  # Unix: unzip honours the mode bits, symlinks included
            info.external_attr = modes[kind] << 16 | (0x10 if kind == "dir" else 0)
            z.writestr(info, data)


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InstallScriptTest(unittest.TestCase):
    """scripts/install takes from a signed download only the one regular file a
    release holds, checked against its exact SHA256SUMS line, into a version
    directory named by a semantic version. The downloads are made here, signed
    with a throw-away key whose public part lies beside them as a release ships it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zelk-e2e-install-script-")
        cls.gnupghome = os.path.join(cls.tmp, "gnupg")
        make_signing_key(cls.gnupghome)
        cls.key_file = os.path.join(cls.tmp, "signing-key.asc")
        export_key(cls.gnupghome, cls.key_file)
        # A file only its owner may read, which a symlink entry must not publish.
        cls.private = os.path.join(cls.tmp, "private")
        cls.private_text = distinctive("private").encode()
        with open(cls.private, "wb") as f:
            f.write(cls.private_text)
        os.chmod(cls.private, 0o600)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def download(self, version, entries, sums=None):
        """A signed download directory holding the zip; returns the zip's path.
        sums(directory, zip_name) returns the SHA256SUMS lines (default: the zip's)."""
        directory = tempfile.mkdtemp(dir=self.tmp)
        zip_name = f"{PROVIDER_BINARY}_{version}_linux_amd64.zip"
        zip_path = os.path.join(directory, zip_name)
        write_zip(zip_path, entries)
        lines = sums(directory, zip_name) if sums else [f"{sha256_file(zip_path)}  {zip_name}"]
        sums_path = os.path.join(directory, f"{PROVIDER_BINARY}_{version}_SHA256SUMS")
        with open(sums_path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
        sign(self.gnupghome, sums_path)
        shutil.copy(self.key_file, os.path.join(directory, f"{PROVIDER_BINARY}_{version}_signing-key.asc"))
        return zip_path

    def install(self, zip_path):
        home = tempfile.mkdtemp(dir=self.tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZELK_")}
        env.update(HOME=home, GNUPGHOME=self.gnupghome)
        result = run([os.path.join(REPO, "scripts", "install"), "--platform", "linux_amd64", zip_path], env=env,
                     check=False)
        return result, home

    def installed_files(self, home):
        return sorted(os.path.relpath(os.path.join(d, f), home) for d, _, files in os.walk(home) for f in files)

    def test_installs_the_one_regular_file(self):
        executable = f"{PROVIDER_BINARY}_v1.0.0"
        data = distinctive("provider").encode()
        result, home = self.install(self.download("1.0.0", [(executable, "file", data)]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        installed = f".terraform.d/plugins/registry.terraform.io/zelklab/zelk/1.0.0/linux_amd64/{executable}"
        self.assertEqual(self.installed_files(home), [installed])
        with open(os.path.join(home, installed), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, installed)).st_mode), 0o755)

    def test_refuses(self):
        def executable(version):
            return f"{PROVIDER_BINARY}_v{version}"

        def decoy_line(directory, zip_name):
            # A line whose name differs from the zip's only where the zip's
            # name has a dot, for a file that does match its hash.
            decoy = zip_name[:-len(".zip")] + "Xzip"
            with open(os.path.join(directory, decoy), "wb") as f:
                f.write(b"decoy")
            return [f"{sha256_file(os.path.join(directory, decoy))}  {decoy}"]

        def name_in_second_field(directory, zip_name):
            return [f"{sha256_file(os.path.join(directory, zip_name))}  other  {zip_name}"]

        binary = (executable("1.0.0"), "file", b"\x7fELF")
        cases = [
            # name, version, zip entries, SHA256SUMS lines, message
            ("symlink to a private file", "1.0.0", [(executable("1.0.0"), "symlink", self.private)], None,
             "one regular file"),
            ("directory of that name", "1.0.0",
             [(executable("1.0.0") + "/", "dir", b""), (executable("1.0.0") + "/x", "file", b"x")], None,
             "one regular file"),
            ("an extra entry", "1.0.0", [binary, ("README", "file", b"")], None, "one regular file"),
            ("the name twice", "1.0.0", [binary, binary], None, "one regular file"),
            ("sums name matching as a pattern", "1.0.0", [binary], decoy_line, "has no line for"),
            ("sums name not the whole field", "1.0.0", [binary], name_in_second_field, "has no line for"),
            ("version ..", "..", [(executable(".."), "file", b"\x7fELF")], None, "not a semantic version"),
            ("leading zero", "01.2.3", [(executable("01.2.3"), "file", b"\x7fELF")], None,
             "not a semantic version"),
            ("empty prerelease identifiers", "1.0.0-..", [(executable("1.0.0-.."), "file", b"\x7fELF")], None,
             "not a semantic version"),
        ]
        for name, version, entries, sums, message in cases:
            with self.subTest(name):
                result, home = self.install(self.download(version, entries, sums))
                self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.installed_files(home), [])


if __name__ == "__main__":
    unittest.main()
