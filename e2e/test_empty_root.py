"""The release in an empty root: a directory holding only the Terraform
binary, the release installed there by scripts/install, a CA bundle, /tmp,
/etc/hosts and /dev/null (no /lib, no /usr). Terraform runs chrooted there
(as root) and installs the provider offline from the implied local mirror,
with no CLI configuration to speak of, then reads from the dev server
outside, over HTTP and over HTTPS with a private CA at a standard path.
Anything that keeps the provider from starting there fails the test."""

import json
import os
import shutil
import stat
import subprocess
import unittest

from harness import (PROVIDER_BINARY, REPO, DevServer, E2ETestCase, Workspace, distinctive, provider_block, provider_dir,
                     read_file)
from private_ca import PrivateCa
from release_fixture import (PLATFORM, READ_AND_OUTPUT, REQUIRED_VERSION, lock_hashes, make_release, package_hash,
                             run, zip_contents)

CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Nothing about provider installation: the implied local mirrors apply.
EMPTY_CLI_CONFIG = "# no provider_installation block\n"


class ChrootWorkspace(Workspace):
    """A workspace inside `root` whose Terraform runs chrooted there; the
    paths it hands to Terraform are the ones seen from inside."""

    def __init__(self, tf, root, cli_config):
        self.root = root
        super().__init__(tf, "", os.path.join(root, "tmp"), cli_config)

    def inside(self, path):
        return "/" + os.path.relpath(path, self.root)

    def env(self, extra=None, log_path=None):
        env = super().env(extra, log_path)
        return {k: self.inside(v) if v.startswith(self.root + "/") else v for k, v in env.items()}

    def start(self, *args, env=None):
        self.runs += 1
        log_path = os.path.join(self.path, f".terraform-{self.runs}.log")
        root, cwd = self.root, self.inside(self.path)

        def enter():
            os.chroot(root)
            os.chdir(cwd)

        proc = subprocess.Popen([self.inside(self.tf), *args], cwd=self.path, env=self.env(env, log_path),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                encoding="utf-8", errors="backslashreplace", start_new_session=True,
                                preexec_fn=enter)
        return proc, log_path


class EmptyRootTest(E2ETestCase):
    SECRETS = {"ROOT_SECRET": distinctive("empty-root-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.geteuid() != 0:
            raise AssertionError("the empty-root test chroots and must run as root (CI does)")
        cls.release = make_release(os.path.join(cls.tmp, "release"), provider_dir())
        cls.ca = PrivateCa(os.path.join(cls.tmp, "ca"))
        cls.tls_server = None
        cls.tls_server = DevServer(cls.DATA, cls.token, os.path.join(cls.tmp, "tls-server"),
                                   ("--tls-cert", cls.ca.cert_file, "--tls-key", cls.ca.key_file),
                                   ca_file=cls.ca.ca_file)
        cls.root = os.path.join(cls.tmp, "root")
        cls.make_root()

    @classmethod
    def tearDownClass(cls):
        if cls.tls_server:
            cls.tls_server.stop()
        super().tearDownClass()

    @classmethod
    def make_root(cls):
        root = cls.root
        os.makedirs(os.path.join(root, "etc", "ssl", "certs"))
        os.makedirs(os.path.join(root, "home"))
        os.makedirs(os.path.join(root, "dev"))
        os.makedirs(os.path.join(root, "tmp"))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy2(cls.tf_path, os.path.join(root, "terraform"))
        with open(os.path.join(root, "etc", "hosts"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
        shutil.copy(cls.ca.ca_file, root + CA_BUNDLE)
        os.mknod(os.path.join(root, "dev", "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.chmod(os.path.join(root, "dev", "null"), 0o666)
        run([os.path.join(REPO, "scripts", "install"), cls.release.zip],
            env=dict(os.environ, GNUPGHOME=cls.release.gnupghome, HOME=os.path.join(root, "home")))

    def test_root_holds_nothing_else(self):
        found = sorted(os.path.relpath(os.path.join(d, name), self.root)
                       for d, dirs, files in os.walk(self.root) for name in files)
        found = [f for f in found if not f.startswith("tmp/")]
        self.assertEqual(found, sorted([
            "dev/null", "etc/hosts", CA_BUNDLE[1:], "terraform",
            f"home/.terraform.d/plugins/registry.terraform.io/zelklab/zelk/{self.release.version}/{PLATFORM}/"
            f"{self.release.executable}"]))

    def check_init_and_apply(self, server):
        ws = ChrootWorkspace(os.path.join(self.root, "terraform"), self.root, EMPTY_CLI_CONFIG)
        ws.write("main.tf", REQUIRED_VERSION.format(version=self.release.version)
                 + provider_block(server.url, self.token) + READ_AND_OUTPUT)
        chrooted = {"HOME": os.path.join(self.root, "home"), "SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
        result = self.tf(ws, "init", "-no-color", "-input=false", env=chrooted)
        self.assertIn(f"Installed zelklab/zelk v{self.release.version}", result.stdout)
        lock = read_file(os.path.join(ws.path, ".terraform.lock.hcl"))
        self.assertEqual(lock_hashes(lock), {package_hash(zip_contents(self.release.zip))})

        server.clear_requests()
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=chrooted)
        log = read_file(os.path.join(ws.path, f".terraform-{ws.runs}.log"))
        self.assertIn(f"starting plugin: path=.terraform/providers/registry.terraform.io/zelklab/zelk/"
                      f"{self.release.version}/{PLATFORM}/{PROVIDER_BINARY}_v{self.release.version}", log)
        self.assertTrue(server.requests(project="demo", env="dev"), "the provider never reached the server")
        outputs = json.loads(self.tf(ws, "output", "-json", env=chrooted, reveals_secrets=True).stdout)
        self.assertEqual(outputs["app"]["value"], self.SECRETS)

    def test_http(self):
        self.check_init_and_apply(self.server)

    def test_https_with_a_private_ca_at_a_standard_path(self):
        self.assertTrue(self.tls_server.url.startswith("https://"))
        self.check_init_and_apply(self.tls_server)


if __name__ == "__main__":
    unittest.main()
