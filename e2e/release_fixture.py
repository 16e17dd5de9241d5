"""A release made by scripts/release from the built provider, signed with a
throw-away key in a temporary GNUPGHOME, and the hashes Terraform records
for it, computed here independently of the script.

The linux_arm64 zip holds the binary named by ZELK_ARM64_PROVIDER (the
arm64 build's CI step exports it), with the SBOM its link wrote beside it.
Without it, the release packages a stand-in: a few hundred bytes that `file`
takes for a stripped static aarch64 executable, enough for what the
packaging checks and never run as the provider, with the amd64 SBOM made
over for arm64; tests that need the real one skip and say why.
"""

import base64
import hashlib
import os
import re
import struct
import subprocess
import zipfile
from dataclasses import dataclass

from harness import PROVIDER_BINARY, REPO

RELEASE_VERSION = "0.2.0"
SIGNING_KEY = "zelk release test <release-test@zelk.invalid>"
PLATFORM = "linux_amd64"
ARM64 = "linux_arm64"
PLATFORMS = (PLATFORM, ARM64)
ARM64_PROVIDER_ENV = "ZELK_ARM64_PROVIDER"
# A static binary's SBOM lies beside it under its name and this suffix.
SBOM_SUFFIX = ".cdx.json"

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
    fingerprint: str
    arm64_is_real: bool  # False: the linux_arm64 zip holds a stand-in

    def path(self, suffix):
        """dist/terraform-provider-zelk_VERSION<suffix>"""
        return os.path.join(self.dist, f"{PROVIDER_BINARY}_{self.version}{suffix}")

    @property
    def zip(self):
        return self.zip_for(PLATFORM)

    def zip_for(self, platform):
        return self.path(f"_{platform}.zip")

    def sbom_for(self, platform):
        return self.path(f"_{platform}{SBOM_SUFFIX}")

    @property
    def key_file(self):
        return self.path("_signing-key.asc")

    @property
    def executable(self):
        return f"{PROVIDER_BINARY}_v{self.version}"

    @property
    def mirror(self):
        return os.path.join(self.dist, "mirror")

    @property
    def registry(self):
        return os.path.join(self.dist, "registry")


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


def key_fingerprint(gnupghome):
    out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys", SIGNING_KEY], env=gpg_env(gnupghome)).stdout
    return re.search(r"^fpr:+([0-9A-F]{40}):", out, re.M).group(1)


def static_elf_stand_in(path, machine):
    """A minimal ELF64 executable for an e_machine (183: aarch64, 62: x86-64)
    with one PT_LOAD segment and a section table of one null section and
    .shstrtab, which `file` reports as a stripped static executable. It only
    looks the part; it does nothing when run."""
    shstrtab = b"\0.shstrtab\0"
    ehsize, phsize, shsize = 64, 56, 64
    shstrtab_off = ehsize + phsize
    sh_off = (shstrtab_off + len(shstrtab) + 7) & ~7
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    header += struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, 0x400000 + shstrtab_off, ehsize, sh_off, 0,
                          ehsize, phsize, 1, shsize, 2, 1)
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, sh_off, sh_off, 0x1000)
    body = (header + segment + shstrtab).ljust(sh_off, b"\0")
    sections = bytes(shsize) + struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, shstrtab_off, len(shstrtab), 0, 0, 1, 0)
    with open(path, "wb") as f:
        f.write(body + sections)
    os.chmod(path, 0o755)


def arm64_provider(tmp):
    """(path, is_real): ZELK_ARM64_PROVIDER, else a stand-in made in tmp."""
    given = os.environ.get(ARM64_PROVIDER_ENV)
    if given:
        if not os.access(given, os.X_OK):
            raise RuntimeError(f"{ARM64_PROVIDER_ENV}={given} is not an executable")
        return os.path.abspath(given), True
    stand_in = os.path.join(tmp, "arm64-stand-in")
    static_elf_stand_in(stand_in, 183)
    return stand_in, False


def stand_in_sbom(amd64_sbom, path):
    """The amd64 SBOM as a stand-in arm64 binary's: the same packages, arm64."""
    with open(amd64_sbom, encoding="utf-8") as f:
        text = f.read().replace("arch=amd64", "arch=arm64").replace('"linux_amd64"', '"linux_arm64"')
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_release(tmp, provider_directory, version=RELEASE_VERSION):
    """scripts/release VERSION, packaging the provider in provider_directory
    for linux_amd64 and arm64_provider() for linux_arm64."""
    gnupghome = os.path.join(tmp, "gnupg")
    make_signing_key(gnupghome)
    dist = os.path.join(tmp, "dist")
    arm64, arm64_is_real = arm64_provider(tmp)
    if not arm64_is_real:
        stand_in_sbom(os.path.join(provider_directory, PROVIDER_BINARY + SBOM_SUFFIX), arm64 + SBOM_SUFFIX)
    env = dict(gpg_env(gnupghome), ZELK_GPG_KEY=SIGNING_KEY, ZELK_DIST_DIR=dist,
               ZELK_RELEASE_BINARY_LINUX_AMD64=os.path.join(provider_directory, PROVIDER_BINARY),
               ZELK_RELEASE_BINARY_LINUX_ARM64=arm64)
    result = run([os.path.join(REPO, "scripts", "release"), version], env=env)
    release = Release(version, dist, gnupghome, key_fingerprint(gnupghome), arm64_is_real)
    release.stdout = result.stdout
    return release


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
