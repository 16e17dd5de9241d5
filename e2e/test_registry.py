"""Terraform installing the release from its registry tree (scripts/release
writes it to dist/registry/), served as plain files by a static HTTPS server
on loopback whose private CA Terraform trusts through SSL_CERT_FILE: the
configuration's source names that host, and Terraform checks the SHA256SUMS
signature against the key in the download document itself."""

import hashlib
import json
import os
import shutil
import tempfile

from harness import E2ETestCase, distinctive, normalize, provider_block, provider_dir, read_file
from private_ca import PrivateCa
from release_fixture import (ARM64, PLATFORM, READ_AND_OUTPUT, lock_hashes, make_release, package_hash,
                             zip_contents, zip_hash)
from static_https import StaticHttpsServer

_tmp = None
_release = None


def setUpModule():
    global _tmp, _release
    _tmp = tempfile.mkdtemp(prefix="zelk-e2e-registry-")
    _release = make_release(_tmp, provider_dir())


def tearDownModule():
    if os.environ.get("ZELK_E2E_KEEP"):
        print(f"\nkept {_tmp}")
    else:
        shutil.rmtree(_tmp, ignore_errors=True)


# Nothing but the provider's own host: no implied local mirrors, no overrides.
DIRECT_ONLY = """\
provider_installation {
  direct {}
}
"""

REQUIRED_FROM_HOST = """\
terraform {{
  required_providers {{
    zelk = {{
      source  = "{host}/zelklab/zelk"
      version = "{version}"
    }}
  }}
}}
"""


class RegistryTest(E2ETestCase):
    SECRETS = {"REGISTRY_SECRET": distinctive("registry-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = PrivateCa(os.path.join(cls.tmp, "ca"))
        cls.tls = {"SSL_CERT_FILE": cls.ca.ca_file}

    def serve(self, tamper=None):
        """A copy of the registry tree, changed by tamper(release directory), on its own server."""
        root = tempfile.mkdtemp(dir=self.tmp)
        shutil.copytree(_release.registry, root, dirs_exist_ok=True)
        if tamper:
            tamper(os.path.join(root, "v1", "providers", "zelklab", "zelk", _release.version))
        server = StaticHttpsServer(root, self.ca)
        self.addCleanup(server.stop)
        return server, f"localhost:{server.port}"

    def registry_workspace(self, host):
        return self.workspace(REQUIRED_FROM_HOST.format(host=host, version=_release.version)
                              + provider_block(self.server.url, self.token) + READ_AND_OUTPUT,
                              cli_config=DIRECT_ONLY)

    def test_init_checks_the_signature_then_apply(self):
        server, host = self.serve()
        ws = self.registry_workspace(host)
        result = self.tf(ws, "init", "-no-color", "-input=false", env=self.tls)
        self.assertIn(f"Installed {host}/zelklab/zelk v{_release.version} (self-signed, key ID "
                      f"{_release.fingerprint[-16:]})", result.stdout)
        provider = f"/v1/providers/zelklab/zelk/{_release.version}/"
        self.assertEqual(server.seen[:5], [
            "/.well-known/terraform.json", "/v1/providers/zelklab/zelk/versions", provider + "download/linux/amd64",
            provider + os.path.basename(_release.path("_SHA256SUMS")),
            provider + os.path.basename(_release.path("_SHA256SUMS.sig"))])
        self.assertIn(provider + os.path.basename(_release.zip), server.seen)
        # Every file of the signed SUMS is pinned in the lock file: both
        # platforms' zips, the manifest and both SBOMs; the installed package
        # adds its h1: hash.
        lock = read_file(os.path.join(ws.path, ".terraform.lock.hcl"))
        self.assertIn(f'provider "{host}/zelklab/zelk"', lock)
        signed = {zip_hash(_release.path(suffix)) for suffix in (
            f"_{PLATFORM}.zip", f"_{ARM64}.zip", "_manifest.json", f"_{PLATFORM}.cdx.json", f"_{ARM64}.cdx.json")}
        self.assertEqual(lock_hashes(lock), signed | {package_hash(zip_contents(_release.zip))})

        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.tls)
        log = read_file(os.path.join(ws.path, f".terraform-{ws.runs}.log"))
        self.assertIn(f"starting plugin: path=.terraform/providers/{host}/zelklab/zelk/"
                      f"{_release.version}/{PLATFORM}/{_release.executable}", log)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["app"]["value"], self.SECRETS)

        # Locking both platforms fetches the arm64 package through its own
        # download document and checks it against the same signed SUMS.
        self.tf(ws, "providers", "lock", "-no-color", f"-platform={PLATFORM}", f"-platform={ARM64}",
                env=self.tls, starts_provider=False)
        self.assertIn(provider + "download/linux/arm64", server.seen)
        lock = read_file(os.path.join(ws.path, ".terraform.lock.hcl"))
        self.assertEqual(lock_hashes(lock), signed | {package_hash(zip_contents(_release.zip_for(p)))
                                                      for p in (PLATFORM, ARM64)})

    def test_init_refuses_a_changed_release(self):
        sums = os.path.basename(_release.path("_SHA256SUMS"))

        def flip_signature_byte(directory):
            path = os.path.join(directory, sums + ".sig")
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                data[-1] ^= 0x01
                f.seek(0)
                f.write(data)

        def append_to_sums(directory):
            with open(os.path.join(directory, sums), "a", encoding="utf-8") as f:
                f.write("0" * 64 + "  extra\n")

        def append_to_zip(directory):
            with open(os.path.join(directory, os.path.basename(_release.zip)), "ab") as f:
                f.write(b"\0")

        with open(_release.zip, "rb") as f:
            zip_hash_changed = hashlib.sha256(f.read() + b"\0").hexdigest()
        cases = [
            ("one byte of the signature", flip_signature_byte, "error checking signature: openpgp: invalid signature"),
            ("a line added to the SUMS", append_to_sums, "error checking signature: openpgp: invalid signature"),
            ("a byte added to the zip", append_to_zip,
             f"archive has incorrect checksum zh:{zip_hash_changed} (expected {zip_hash(_release.zip)})"),
        ]
        for name, tamper, message in cases:
            with self.subTest(name):
                _, host = self.serve(tamper)
                ws = self.registry_workspace(host)
                result = self.tf(ws, "init", "-no-color", "-input=false", rc=1, env=self.tls)
                self.assertIn(message, normalize(result.stderr))
                self.assertNotIn("Installed", result.stdout)
                self.assertFalse(os.path.exists(os.path.join(ws.path, ".terraform.lock.hcl")))
                self.assertFalse(os.path.exists(os.path.join(ws.path, ".terraform", "providers", host)))
