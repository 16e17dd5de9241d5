"""A release made by scripts/release from the built provider, signed with a
throw-away key in a temporary GNUPGHOME, and the hashes Terraform records
for it, computed here independently of the script."""

import base64
import hashlib
import os
import re
import subprocess
import zipfile
from dataclasses import dataclass

from harness import PROVIDER_BINARY, REPO

RELEASE_VERSION = "0.2.0"
SIGNING_KEY = "zelk release test <release-test@zelk.invalid>"
PLATFORM = "linux_amd64"

# A configuration that asks for the release's version and reads one secret map.
REQUIRED_VERSION = """\
terraform {{
  required_providers {{
    zelk = {{
      source  = "zelklab/zelk"
      version = "{version}"
    }}
  }}
}}
"""

READ_AND_OUTPUT = """
data "zelk_secrets" "app" {
  project     = "demo"
  environment = "dev"
}

output "app" {
  value     = data.zelk_secrets.app.values
  sensitive = true
}
"""


@dataclass
class Release:
    version: str
    dist: str
    gnupghome: str

    def path(self, suffix):
        """dist/terraform-provider-zelk_VERSION<suffix>"""
        return os.path.join(self.dist, f"{PROVIDER_BINARY}_{self.version}{suffix}")

    @property
    def zip(self):
        return self.path(f"_{PLATFORM}.zip")

    @property
    def executable(self):
        return f"{PROVIDER_BINARY}_v{self.version}"

    @property
    def mirror(self):
        return os.path.join(self.dist, "mirror")


def run(args, env=None, check=True):
    result = subprocess.run(args, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            timeout=600)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} -> {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


def gpg_env(gnupghome):
    return dict(os.environ, GNUPGHOME=gnupghome)


def make_signing_key(gnupghome):
    """A throw-away RSA signing key in a fresh GNUPGHOME."""
    os.makedirs(gnupghome, mode=0o700)
    run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", SIGNING_KEY, "rsa3072", "sign", "1d"],
        env=gpg_env(gnupghome))


def sign(gnupghome, path):
    """path.sig: a detached binary signature of path with the throw-away key."""
    run(["gpg", "--batch", "--yes", "--local-user", SIGNING_KEY, "--detach-sign", "--output", path + ".sig",
         path], env=gpg_env(gnupghome))


def export_key(gnupghome, path):
    """The throw-away key's public part, ASCII-armoured, into path."""
    run(["gpg", "--batch", "--yes", "--armor", "--output", path, "--export", SIGNING_KEY],
        env=gpg_env(gnupghome))


def make_release(tmp, provider_directory, version=RELEASE_VERSION):
    """scripts/release VERSION, packaging the provider in provider_directory."""
    gnupghome = os.path.join(tmp, "gnupg")
    make_signing_key(gnupghome)
    dist = os.path.join(tmp, "dist")
    env = dict(gpg_env(gnupghome), ZELK_GPG_KEY=SIGNING_KEY, ZELK_DIST_DIR=dist,
               ZELK_RELEASE_BINARY=os.path.join(provider_directory, PROVIDER_BINARY))
    run([os.path.join(REPO, "scripts", "release"), version], env=env)
    return Release(version, dist, gnupghome)


def zip_hash(path):
    """zh: the SHA-256 of the zip file."""
    with open(path, "rb") as f:
        return "zh:" + hashlib.sha256(f.read()).hexdigest()


def package_hash(files):
    """h1: over {name: content} of a package, unpacked or zipped alike."""
    lines = "".join(sorted(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files.items()))
    return "h1:" + base64.b64encode(hashlib.sha256(lines.encode()).digest()).decode()


def zip_contents(path):
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


def lock_hashes(lock_text):
    """The hashes .terraform.lock.hcl records, as a set."""
    block = re.search(r'hashes = \[(.*?)\]', lock_text, re.S)
    return set(re.findall(r'"([^"]+)"', block.group(1))) if block else set()
