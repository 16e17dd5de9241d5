"""What scripts/release writes, scripts/install checking it, and Terraform
installing the release from its network mirror tree over HTTPS."""

import functools
import json
import os
import shutil
import ssl
import tempfile
import threading
import unittest
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

from harness import (REPO, E2ETestCase, distinctive, provider_block, provider_dir, read_file,
                     registry_host)
from private_ca import PrivateCa
from release_fixture import (PLATFORM, READ_AND_OUTPUT, REQUIRED_VERSION, gpg_env, lock_hashes, make_release,
                             package_hash, run, zip_contents, zip_hash)

_tmp = None
_release = None


def setUpModule():
    global _tmp, _release
    _tmp = tempfile.mkdtemp(prefix="zelk-e2e-release-")
    _release = make_release(_tmp, provider_dir())


def tearDownModule():
    if os.environ.get("ZELK_E2E_KEEP"):
        print(f"\nkept {_tmp}")
    else:
        shutil.rmtree(_tmp, ignore_errors=True)


class ReleasePackageTest(unittest.TestCase):
    maxDiff = None

    def test_artifacts(self):
        r = _release
        names = [os.path.basename(r.path(s)) for s in
                 (f"_{PLATFORM}.zip", "_manifest.json", "_SHA256SUMS", "_SHA256SUMS.sig")]
        self.assertEqual(sorted(os.listdir(r.dist)), sorted(names + [os.path.basename(r.path("_signing-key.asc")),
                                                                     "mirror"]))
        with open(r.path("_manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"version": 1, "metadata": {"protocol_versions": ["6.0"]}})

        sums = {}
        for line in read_file(r.path("_SHA256SUMS")).splitlines():
            digest, name = line.split()
            sums[name] = digest
        self.assertEqual(sums, {names[0]: zip_hash(r.zip)[3:], names[1]: zip_hash(r.path("_manifest.json"))[3:]})

        with open(r.path("_SHA256SUMS.sig"), "rb") as f:
            self.assertFalse(f.read().startswith(b"-----BEGIN"), "the signature must be binary, not armoured")
        run(["gpg", "--batch", "--verify", r.path("_SHA256SUMS.sig"), r.path("_SHA256SUMS")],
            env=gpg_env(r.gnupghome))

        files = zip_contents(r.zip)
        self.assertEqual(list(files), [r.executable])
        unpacked = os.path.join(_tmp, "unpacked")
        os.makedirs(unpacked, exist_ok=True)
        binary = os.path.join(unpacked, r.executable)
        with open(binary, "wb") as f:
            f.write(files[r.executable])
        description = run(["file", "-b", binary]).stdout
        self.assertIn("statically linked", description)
        self.assertIn("stripped", description)
        self.assertNotIn("not stripped", description)
        self.assertNotIn("interpreter", description)
        ldd = run(["ldd", binary], check=False)
        self.assertIn("not a dynamic executable", ldd.stdout + ldd.stderr)

    def test_network_mirror_tree(self):
        r = _release
        tree = os.path.join(r.mirror, "registry.terraform.io", "zelklab", "zelk")
        self.assertEqual(sorted(os.listdir(tree)),
                         sorted(["index.json", f"{r.version}.json", os.path.basename(r.zip)]))
        with open(os.path.join(tree, "index.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"versions": {r.version: {}}})
        with open(os.path.join(tree, f"{r.version}.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"archives": {PLATFORM: {
                "url": os.path.basename(r.zip),
                "hashes": [package_hash(zip_contents(r.zip)), zip_hash(r.zip)]}}})
        with open(os.path.join(tree, os.path.basename(r.zip)), "rb") as a, open(r.zip, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_release_refuses(self):
        script = os.path.join(REPO, "scripts", "release")
        base = {k: v for k, v in gpg_env(_release.gnupghome).items() if k != "ZELK_GPG_KEY"}
        cases = [
            ("no key named", ["0.2.0"], {}, "ZELK_GPG_KEY is not set"),
            ("unknown key", ["0.2.0"], {"ZELK_GPG_KEY": "nobody@zelk.invalid"}, "no secret key"),
            ("not a version", ["two"], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("leading zero", ["01.2.3"], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("empty prerelease identifiers", ["1.0.0-.."], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("numeric prerelease with a leading zero", ["1.0.0-rc.01"], {"ZELK_GPG_KEY": "x"},
             "VERSION must be semantic"),
            ("no version", [], {}, "usage:"),
        ]
        for name, args, extra, message in cases:
            with self.subTest(name):
                dist = tempfile.mkdtemp(dir=_tmp)
                env = dict(base, ZELK_DIST_DIR=dist, **extra)
                result = run([script, *args], env=env, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(dist), [])

    def test_install_checks_the_download(self):
        script = os.path.join(REPO, "scripts", "install")

        def tamper_zip(d):
            with open(os.path.join(d, os.path.basename(_release.zip)), "ab") as f:
                f.write(b"\0")

        def tamper_sums(d):
            path = os.path.join(d, os.path.basename(_release.path("_SHA256SUMS")))
            with open(path, "a", encoding="utf-8") as f:
                f.write("0" * 64 + "  extra\n")

        cases = [
            ("as released", None, 0, "matches"),
            ("zip changed", tamper_zip, 1, "does not match"),
            ("sums changed", tamper_sums, 1, "does not verify"),
        ]
        for name, tamper, rc, message in cases:
            with self.subTest(name):
                download = tempfile.mkdtemp(dir=_tmp)
                for f in os.listdir(_release.dist):
                    if f != "mirror":
                        shutil.copy(os.path.join(_release.dist, f), download)
                if tamper:
                    tamper(download)
                home = tempfile.mkdtemp(dir=_tmp)
                env = dict(gpg_env(_release.gnupghome), HOME=home)
                result = run([script, os.path.join(download, os.path.basename(_release.zip))], env=env,
                             check=False)
                self.assertEqual(result.returncode, rc, result.stdout + result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
                installed = os.path.join(home, ".terraform.d", "plugins", "registry.terraform.io", "zelklab",
                                         "zelk", _release.version, PLATFORM, _release.executable)
                self.assertEqual(os.path.exists(installed), rc == 0)
                if rc == 0:
                    with open(installed, "rb") as f:
                        self.assertEqual(f.read(), zip_contents(_release.zip)[_release.executable])
                    self.assertTrue(os.access(installed, os.X_OK))


class _QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        self.server.seen.append(self.path)


class MirrorServer:
    """A static HTTPS host serving a directory on loopback."""

    def __init__(self, directory, ca):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_QuietHandler, directory=directory))
        self.httpd.seen = []
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(ca.cert_file, ca.key_file)
        self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


NETWORK_MIRROR_CONFIG = """\
provider_installation {{
  network_mirror {{
    url = "{url}"
  }}
}}
"""

class NetworkMirrorTest(E2ETestCase):
    SECRETS = {"APP_SECRET": distinctive("mirror-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = PrivateCa(os.path.join(cls.tmp, "ca"))
        cls.mirror = MirrorServer(_release.mirror, cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.mirror.stop()
        super().tearDownClass()

    def test_init_installs_from_the_network_mirror(self):
        if registry_host(self.tf_path) != "registry.terraform.io":
            self.fail("the release's mirror tree is laid out for Terraform's registry host")
        ws = self.workspace(REQUIRED_VERSION.format(version=_release.version)
                            + provider_block(self.server.url, self.token) + READ_AND_OUTPUT,
                            cli_config=NETWORK_MIRROR_CONFIG.format(url=self.mirror.url))
        tls = {"SSL_CERT_FILE": self.ca.ca_file}
        result = self.tf(ws, "init", "-no-color", "-input=false", env=tls)
        self.assertIn(f"Installed zelklab/zelk v{_release.version}", result.stdout)
        base = "/registry.terraform.io/zelklab/zelk/"
        for path in ("index.json", f"{_release.version}.json", os.path.basename(_release.zip)):
            self.assertIn(base + path, self.mirror.httpd.seen)
        # The lock file records the package hash the mirror announced (an
        # unsigned source: Terraform keeps only the hash it checked itself).
        lock = read_file(os.path.join(ws.path, ".terraform.lock.hcl"))
        self.assertIn(f'version     = "{_release.version}"', lock)
        self.assertEqual(lock_hashes(lock), {package_hash(zip_contents(_release.zip))})

        self.tf(ws, "apply", "-auto-approve", "-no-color", env=tls)
        log = read_file(os.path.join(ws.path, f".terraform-{ws.runs}.log"))
        self.assertIn(f"starting plugin: path=.terraform/providers/registry.terraform.io/zelklab/zelk/"
                      f"{_release.version}/{PLATFORM}/{_release.executable}", log)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["app"]["value"], self.SECRETS)
        # A second init is satisfied by what the lock file holds.
        self.tf(ws, "init", "-no-color", "-input=false", env=tls)


if __name__ == "__main__":
    unittest.main()
