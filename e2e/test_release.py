"""What scripts/release writes, scripts/install checking it on a fresh HOME,
and Terraform installing the release from its network mirror tree over
HTTPS. (The registry tree, which Terraform verifies itself: test_registry.)"""

import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
import unittest
import urllib.parse

from harness import (PROVIDER_BINARY, REPO, REQUIRED_PROVIDERS, E2ETestCase, distinctive, provider_block,
                     provider_dir, read_file, registry_host)
from private_ca import PrivateCa
from release_fixture import (ARM64, ARM64_PROVIDER_ENV, PLATFORM, PLATFORMS, READ_AND_OUTPUT, REQUIRED_VERSION,
                             SBOM_SUFFIX, SIGNING_KEY, export_key, gpg_env, lock_hashes, make_release, make_signing_key,
                             package_hash, run, stand_in_sbom, static_elf_stand_in, zip_contents, zip_hash)
from static_https import StaticHttpsServer

_tmp = None
_release = None

FILE_DESCRIPTIONS = {PLATFORM: "ELF 64-bit LSB executable, x86-64,", ARM64: "ELF 64-bit LSB executable, ARM aarch64,"}


def setUpModule():
    global _tmp, _release
    _tmp = tempfile.mkdtemp(prefix="zelk-e2e-release-")
    _release = make_release(_tmp, provider_dir())


def tearDownModule():
    if os.environ.get("ZELK_E2E_KEEP"):
        print(f"\nkept {_tmp}")
    else:
        shutil.rmtree(_tmp, ignore_errors=True)


def fresh_dir():
    return tempfile.mkdtemp(dir=_tmp)


def files_under(directory):
    return sorted(os.path.relpath(os.path.join(d, f), directory) for d, _, files in os.walk(directory) for f in files)


def install_path(platform):
    return os.path.join(".terraform.d", "plugins", "registry.terraform.io", "zelklab", "zelk", _release.version,
                        platform, f"{PROVIDER_BINARY}_v{_release.version}")


class ReleasePackageTest(unittest.TestCase):
    maxDiff = None

    def test_artifacts(self):
        r = _release
        zips = [os.path.basename(r.zip_for(p)) for p in PLATFORMS]
        manifest = os.path.basename(r.path("_manifest.json"))
        sboms = [os.path.basename(r.sbom_for(p)) for p in PLATFORMS]
        others = [os.path.basename(r.path(s)) for s in
                  ("_SHA256SUMS", "_SHA256SUMS.sig", "_signing-key.asc", "_release-notes.md")]
        self.assertEqual(sorted(os.listdir(r.dist)),
                         sorted(zips + [manifest] + sboms + others + ["mirror", "registry"]))
        with open(r.path("_manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"version": 1, "metadata": {"protocol_versions": ["6.0"]}})

        sums = {}
        for line in read_file(r.path("_SHA256SUMS")).splitlines():
            digest, name = line.split()
            sums[name] = digest
        self.assertEqual(sums, {name: zip_hash(os.path.join(r.dist, name))[3:] for name in zips + [manifest] + sboms})

        for platform in PLATFORMS:
            with self.subTest(platform):
                files = zip_contents(r.zip_for(platform))
                self.assertEqual(list(files), [r.executable])
                binary = os.path.join(fresh_dir(), r.executable)
                with open(binary, "wb") as f:
                    f.write(files[r.executable])
                description = run(["file", "-b", binary]).stdout
                self.assertTrue(description.startswith(FILE_DESCRIPTIONS[platform]), description)
                self.assertIn("statically linked", description)
                self.assertIn(", stripped", description)
                self.assertNotIn("interpreter", description)
                if platform == PLATFORM:
                    ldd = run(["ldd", binary], check=False)
                    self.assertIn("not a dynamic executable", ldd.stdout + ldd.stderr)

    def test_signature_and_key(self):
        r = _release
        with open(r.path("_SHA256SUMS.sig"), "rb") as f:
            self.assertFalse(f.read().startswith(b"-----BEGIN"), "the signature must be binary, not armoured")
        key = read_file(r.key_file)
        self.assertTrue(key.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"), key[:80])
        self.assertNotIn("PRIVATE KEY", key)
        # The shipped key alone verifies the signature, in a keyring that never saw the signing one.
        gnupghome = fresh_dir()
        os.chmod(gnupghome, 0o700)
        run(["gpg", "--batch", "--import", r.key_file], env=gpg_env(gnupghome))
        shown = run(["gpg", "--batch", "--with-colons", "--list-keys"], env=gpg_env(gnupghome)).stdout
        self.assertEqual(re.findall(r"^fpr:+([0-9A-F]{40}):", shown, re.M)[0], r.fingerprint)
        self.assertNotIn("sec:", run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                                     env=gpg_env(gnupghome)).stdout)
        status = run(["gpg", "--batch", "--status-fd", "1", "--verify", r.path("_SHA256SUMS.sig"),
                      r.path("_SHA256SUMS")], env=gpg_env(gnupghome)).stdout
        self.assertIn(f"VALIDSIG {r.fingerprint} ", status)
        # Where the fingerprint is stated: the script's last line and the notes.
        self.assertEqual(r.stdout.splitlines()[-1], f"signed with key {r.fingerprint}")
        notes = read_file(r.path("_release-notes.md"))
        self.assertIn(f"\n    {r.fingerprint}\n", notes)
        for name in os.listdir(r.dist):
            if name.endswith(".zip"):
                self.assertIn(f"| `{name}` | `{zip_hash(os.path.join(r.dist, name))[3:]}` |", notes)

    def test_network_mirror_tree(self):
        r = _release
        tree = os.path.join(r.mirror, "registry.terraform.io", "zelklab", "zelk")
        zips = {p: os.path.basename(r.zip_for(p)) for p in PLATFORMS}
        self.assertEqual(sorted(os.listdir(tree)), sorted(["index.json", f"{r.version}.json", *zips.values()]))
        with open(os.path.join(tree, "index.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"versions": {r.version: {}}})
        with open(os.path.join(tree, f"{r.version}.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"archives": {
                p: {"url": zips[p], "hashes": [package_hash(zip_contents(r.zip_for(p))), zip_hash(r.zip_for(p))]}
                for p in PLATFORMS}})
        for p in PLATFORMS:
            with open(os.path.join(tree, zips[p]), "rb") as a, open(r.zip_for(p), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_registry_tree(self):
        r = _release
        root = r.registry
        provider = os.path.join("v1", "providers", "zelklab", "zelk")
        names = {p: os.path.basename(r.zip_for(p)) for p in PLATFORMS}
        sums = os.path.basename(r.path("_SHA256SUMS"))
        self.assertEqual(files_under(root), sorted([
            os.path.join(".well-known", "terraform.json"),
            os.path.join(provider, "versions"),
            *(os.path.join(provider, r.version, "download", "linux", p.split("_")[1]) for p in PLATFORMS),
            *(os.path.join(provider, r.version, n) for n in [*names.values(), sums, sums + ".sig"])]))

        def load(*parts):
            with open(os.path.join(root, *parts), encoding="utf-8") as f:
                return json.load(f)

        self.assertEqual(load(".well-known", "terraform.json"), {"providers.v1": "/v1/providers/"})
        self.assertEqual(load(provider, "versions"), {"versions": [{
            "version": r.version, "protocols": ["6.0"],
            "platforms": [{"os": "linux", "arch": "amd64"}, {"os": "linux", "arch": "arm64"}]}]})
        for p in PLATFORMS:
            arch = p.split("_")[1]
            with self.subTest(p):
                self.assertEqual(load(provider, r.version, "download", "linux", arch), {
                    "protocols": ["6.0"], "os": "linux", "arch": arch, "filename": names[p],
                    "download_url": f"../../{names[p]}",
                    "shasums_url": f"../../{sums}",
                    "shasums_signature_url": f"../../{sums}.sig",
                    "shasum": zip_hash(r.zip_for(p))[3:],
                    "signing_keys": {"gpg_public_keys": [{"key_id": r.fingerprint[-16:],
                                                          "ascii_armor": read_file(r.key_file)}]},
                })
        for name in [*names.values(), sums, sums + ".sig"]:
            with open(os.path.join(root, provider, r.version, name), "rb") as a, \
                    open(os.path.join(r.dist, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_release_refuses(self):
        script = os.path.join(REPO, "scripts", "release")
        base = {k: v for k, v in gpg_env(_release.gnupghome).items() if not k.startswith("ZELK_")}
        amd64 = os.path.join(provider_dir(), PROVIDER_BINARY)
        x86_stand_in = os.path.join(_tmp, "x86-64-stand-in")
        static_elf_stand_in(x86_stand_in, 62)
        arm64_stand_in = os.path.join(_tmp, "aarch64-stand-in")
        static_elf_stand_in(arm64_stand_in, 183)
        # A second key under the same name makes the name ambiguous.
        two_keys = os.path.join(_tmp, "two-keys")
        shutil.copytree(_release.gnupghome, two_keys, ignore=shutil.ignore_patterns("S.*"))
        run(["gpg", "--batch", "--yes", "--passphrase", "", "--quick-gen-key", SIGNING_KEY,
             "rsa3072", "sign", "1d"], env=gpg_env(two_keys))
        key = {"ZELK_GPG_KEY": _release.fingerprint}
        # The built provider beside an SBOM that is missing or names another
        # OpenSSL; a stand-in arm64 whose SBOM names another zlib.
        sbom_cases = os.path.join(_tmp, "sbom-cases")
        os.makedirs(sbom_cases, exist_ok=True)
        no_sbom = os.path.join(sbom_cases, "no-sbom")
        shutil.copy(amd64, no_sbom)
        other_openssl = os.path.join(sbom_cases, "other-openssl")
        shutil.copy(amd64, other_openssl)
        with open(amd64 + SBOM_SUFFIX, encoding="utf-8") as f:
            bom = json.load(f)
        for c in bom["components"]:
            if c["name"] == "libssl-dev":
                c["version"] = "0.9.8-1"
        with open(other_openssl + SBOM_SUFFIX, "w", encoding="utf-8") as f:
            json.dump(bom, f)
        other_zlib = os.path.join(sbom_cases, "arm64-other-zlib")
        static_elf_stand_in(other_zlib, 183)
        stand_in_sbom(amd64 + SBOM_SUFFIX, other_zlib + SBOM_SUFFIX)
        with open(other_zlib + SBOM_SUFFIX, encoding="utf-8") as f:
            text = f.read()
        with open(other_zlib + SBOM_SUFFIX, "w", encoding="utf-8") as f:
            f.write(text.replace("1:1.2.13.dfsg-1+deb12u1", "1:1.2.13.dfsg-1"))

        def binaries(amd, arm):
            return {"ZELK_RELEASE_BINARY_LINUX_AMD64": amd, "ZELK_RELEASE_BINARY_LINUX_ARM64": arm}

        cases = [
            ("no key named", ["0.2.0"], {}, "ZELK_GPG_KEY is not set"),
            ("unknown key", ["0.2.0"], {"ZELK_GPG_KEY": "nobody@zelk.invalid"}, "no secret key"),
            ("a name for two keys", ["0.2.0"], {"ZELK_GPG_KEY": "release-test@zelk.invalid", "GNUPGHOME": two_keys},
             "names 2 secret keys"),
            ("not a version", ["two"], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("leading zero", ["01.2.3"], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("empty prerelease identifiers", ["1.0.0-.."], {"ZELK_GPG_KEY": "x"}, "VERSION must be semantic"),
            ("numeric prerelease with a leading zero", ["1.0.0-rc.01"], {"ZELK_GPG_KEY": "x"},
             "VERSION must be semantic"),
            ("no version", [], {}, "usage:"),
            ("arm64 binary as amd64", ["0.2.0"], {**key, **binaries(arm64_stand_in, arm64_stand_in)},
             "linux_amd64: " + arm64_stand_in + " is not a linux_amd64 executable"),
            ("amd64 binary as arm64", ["0.2.0"], {**key, **binaries(amd64, amd64)},
             "linux_arm64: " + amd64 + " is not a linux_arm64 executable"),
            ("dynamically linked", ["0.2.0"], {**key, **binaries("/bin/true", arm64_stand_in)},
             "/bin/true is not a linux_amd64 executable: ELF 64-bit LSB pie executable"),
            ("x86-64 stand-in as arm64", ["0.2.0"], {**key, **binaries(amd64, x86_stand_in)},
             "is not a linux_arm64 executable"),
            ("no SBOM", ["0.2.0"], {**key, **binaries(no_sbom, arm64_stand_in)},
             f"linux_amd64: {no_sbom}.cdx.json is missing"),
            ("an SBOM naming another OpenSSL", ["0.2.0"], {**key, **binaries(other_openssl, arm64_stand_in)},
             "the SBOM lists libssl-dev 0.9.8-1; the binary says ['3."),
            ("platforms with different zlib", ["0.2.0"], {**key, **binaries(amd64, other_zlib)},
             "carry different library versions"),
        ]
        for name, args, extra, message in cases:
            with self.subTest(name):
                dist = fresh_dir()
                env = dict(base, ZELK_DIST_DIR=dist, **extra)
                result = run([script, *args], env=env, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(dist), [])

    def test_install_checks_the_download(self):
        script = os.path.join(REPO, "scripts", "install")
        r = _release
        other_key = os.path.join(_tmp, "other-key.asc")
        if not os.path.exists(other_key):
            other_home = os.path.join(_tmp, "other-gnupg")
            make_signing_key(other_home)
            export_key(other_home, other_key)

        def tamper_zip(d):
            with open(os.path.join(d, os.path.basename(r.zip)), "ab") as f:
                f.write(b"\0")

        def tamper_sums(d):
            with open(os.path.join(d, os.path.basename(r.path("_SHA256SUMS"))), "a", encoding="utf-8") as f:
                f.write("0" * 64 + "  extra\n")

        def remove(suffix):
            return lambda d: os.remove(os.path.join(d, os.path.basename(r.path(suffix))))

        def shipped_key_replaced(d):
            shutil.copy(other_key, os.path.join(d, os.path.basename(r.key_file)))

        own = ["verified with key " + r.fingerprint, "came with the download"]
        cases = [
            # name, tamper, extra arguments, the zip named (else the directory), exit code, messages, installed
            ("as released", None, [], True, 0, own + ["matches"], PLATFORM),
            ("the directory", None, [], False, 0, own, PLATFORM),
            ("--key the signing key", None, ["--key", r.key_file], True, 0,
             ["verified with key " + r.fingerprint, "(the key from " + r.key_file + ")"], PLATFORM),
            ("--platform linux_arm64", None, ["--platform", ARM64], False, 0, own, ARM64),
            ("--key another key", None, ["--key", other_key], True, 1, ["does not verify with the key in"], None),
            ("shipped key replaced", shipped_key_replaced, [], True, 1, ["does not verify with the key in"], None),
            ("zip changed", tamper_zip, [], True, 1, ["does not match"], None),
            ("sums changed", tamper_sums, [], True, 1, ["does not verify"], None),
            ("signature missing", remove("_SHA256SUMS.sig"), [], True, 1, ["SHA256SUMS.sig is missing"], None),
            ("sums missing", remove("_SHA256SUMS"), [], True, 1, ["SHA256SUMS is missing"], None),
            ("no key at all", remove("_signing-key.asc"), [], True, 1, ["pass --key FILE"], None),
            ("unknown platform", None, ["--platform", "linux_386"], False, 1, ["--platform must be one of"], None),
        ]
        for name, tamper, extra, by_zip, rc, messages, installed in cases:
            with self.subTest(name):
                download = fresh_dir()
                for f in os.listdir(r.dist):
                    if f not in ("mirror", "registry"):
                        shutil.copy(os.path.join(r.dist, f), download)
                if tamper:
                    tamper(download)
                home = fresh_dir()
                env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELK_", "GNUPG"))}
                env["HOME"] = home
                where = os.path.join(download, os.path.basename(r.zip)) if by_zip else download
                result = run([script, *extra, where], env=env, check=False)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, rc, output)
                for message in messages:
                    self.assertIn(message, output)
                # Nothing but the provider lands in HOME: no keyring is made or used there.
                self.assertEqual(files_under(home), [install_path(installed)] if installed else [])
                if installed:
                    path = os.path.join(home, install_path(installed))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), zip_contents(r.zip_for(installed))[r.executable])
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)

    def test_install_names_the_platform_it_refuses(self):
        # An arm64 zip named on an amd64 machine, and the reverse where the suite runs on arm64.
        machine = {"x86_64": PLATFORM, "aarch64": ARM64}.get(os.uname().machine)
        if machine is None:
            self.skipTest(f"no release platform for {os.uname().machine}")
        other = ARM64 if machine == PLATFORM else PLATFORM
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELK_", "GNUPG"))}
        env["HOME"] = fresh_dir()
        result = run([os.path.join(REPO, "scripts", "install"), _release.zip_for(other)], env=env, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"is for {other}, not this machine's {machine}: pass --platform {other}", result.stderr)
        self.assertEqual(files_under(env["HOME"]), [])


NETWORK_MIRROR_CONFIG = """\
provider_installation {{
  network_mirror {{
    url = "{url}"
  }}
}}
"""


# What a static binary shows of a library it carries, read here without
# scripts/lib/sbom.py: a text only that library puts there, and, where the
# library states its own version, that version (group 1). A required library
# must show; the others must be listed exactly when they show.
CARRIED = [
    ("libssl-dev", rb"OpenSSL (\d+\.\d+\.\d+) \d+ [A-Z][a-z]{2} \d{4}", True),
    ("curl", rb"libcurl/(\d+\.\d+\.\d+)", True),
    ("zlib1g-dev", rb" (?:de|in)flate (\d+\.\d+\.\d+) Copyright \d{4}-\d{4} ", True),
    ("nghttp2", rb"Stream was already closed or invalid", True),
    ("libc-ares-dev", rb"ares__is_list_empty\(", True),
    ("libprotobuf-dev", rb"google/protobuf/descriptor\.proto", False),
    ("libgrpc-dev", rb"grpc-c/%s \(", False),
]
PURL = re.compile(r"^pkg:deb/debian/(?P<name>[a-z0-9][a-z0-9.+-]+)@(?P<version>[^?]+)"
                  r"\?arch=(?P<arch>amd64|arm64|source)&distro=debian-12(&upstream=[a-z0-9.+-]+)?$")


def upstream_version(debian_version):
    """3.0.22-1~deb12u2 -> 3.0.22; 1:1.2.13.dfsg-1+deb12u1 -> 1.2.13"""
    version = debian_version.split(":", 1)[-1].rsplit("-", 1)[0]
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", version)


class ReleaseSbomTest(unittest.TestCase):
    """Each platform's SBOM in the release: CycloneDX 1.5, covered by the
    signed sums, naming every library the shipped binary carries at the
    version the binary states, the same versions on both platforms."""

    def sbom(self, platform):
        with open(_release.sbom_for(platform), encoding="utf-8") as f:
            return json.load(f)

    def executable(self, platform):
        return zip_contents(_release.zip_for(platform))[_release.executable]

    def test_cyclonedx_shape(self):
        for platform in PLATFORMS:
            with self.subTest(platform):
                bom = self.sbom(platform)
                self.assertEqual((bom["bomFormat"], bom["specVersion"]), ("CycloneDX", "1.5"))
                self.assertRegex(bom["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$")
                self.assertIsInstance(bom["version"], int)
                self.assertRegex(bom["metadata"]["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                product = bom["metadata"]["component"]
                self.assertEqual((product["type"], product["name"], product["version"]),
                                 ("application", PROVIDER_BINARY, _release.version))
                # the hash of what ships: the executable in the zip
                self.assertEqual(product["hashes"], [{"alg": "SHA-256", "content": zip_hash_of(
                    self.executable(platform))}])
                refs = [c["bom-ref"] for c in bom["components"]]
                self.assertEqual(len(refs), len(set(refs)))
                arch = platform.split("_")[1]
                for c in bom["components"]:
                    self.assertEqual(c["type"], "library")
                    m = PURL.match(c["purl"])
                    self.assertTrue(m, c["purl"])
                    self.assertEqual(m["name"], c["name"])
                    self.assertEqual(urllib.parse.unquote(m["version"]), c["version"])
                    self.assertIn(m["arch"], (arch, "source"))
                    self.assertTrue(c["licenses"], c["name"])
                    for entry in c["licenses"]:
                        lic = entry.get("license", {})
                        self.assertEqual(len(entry), 1, entry)
                        self.assertTrue(entry.get("expression") or lic.get("id") or lic.get("name"), entry)
                self.assertEqual(bom["dependencies"], [{"ref": product["bom-ref"], "dependsOn": refs}])

    def test_names_what_the_binary_carries(self):
        platforms = PLATFORMS if _release.arm64_is_real else (PLATFORM,)
        for platform in platforms:
            versions = {c["name"]: c["version"] for c in self.sbom(platform)["components"]}
            data = self.executable(platform)
            for name, pattern, required in CARRIED:
                with self.subTest(platform=platform, library=name):
                    found = [m.groups()[0].decode() if m.groups() else None for m in re.finditer(pattern, data)]
                    if required:
                        self.assertTrue(found, f"the binary shows no sign of {name}")
                    self.assertEqual(name in versions, bool(found), f"{name} listed: {name in versions}")
                    stated = set(found) - {None}
                    if stated:
                        self.assertEqual(stated, {upstream_version(versions[name])})
            # The C library and the C++ runtime are in every static binary.
            for name in ("libc6-dev", "libstdc++-12-dev", "libgcc-12-dev"):
                self.assertIn(name, versions)

    def test_platforms_carry_the_same_versions(self):
        if not _release.arm64_is_real:
            self.skipTest(f"the linux_arm64 zip holds a stand-in: set {ARM64_PROVIDER_ENV} to the arm64 build")
        amd64, arm64 = ({c["name"]: c["version"] for c in self.sbom(p)["components"]} for p in PLATFORMS)
        self.assertEqual(amd64, arm64)

    def test_notes_list_the_versions_date_and_key_id(self):
        notes = read_file(_release.path("_release-notes.md"))
        self.assertRegex(notes, r"\nReleased \d{4}-\d\d-\d\d\.\n")
        key_id = _release.fingerprint[-16:]
        self.assertRegex(notes, rf"key ID\s+`{key_id}`")
        self.assertIn(f"(self-signed, key ID {key_id})", notes)
        grouped = " ".join(_release.fingerprint[i:i + 4] for i in range(0, 40, 4))
        self.assertIn(grouped[:24] + " " + grouped[24:], notes)
        for c in self.sbom(PLATFORM)["components"]:
            self.assertIn(f"| `{c['name']}` | `{c['version']}` |", notes)
        self.assertIn(f"key ID {key_id}; fingerprint as gpg shows it: {grouped[:24]} {grouped[24:]}",
                      _release.stdout)


def zip_hash_of(data):
    return hashlib.sha256(data).hexdigest()


class NetworkMirrorTest(E2ETestCase):
    SECRETS = {"APP_SECRET": distinctive("mirror-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = PrivateCa(os.path.join(cls.tmp, "ca"))
        cls.mirror = StaticHttpsServer(_release.mirror, cls.ca)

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
            self.assertIn(base + path, self.mirror.seen)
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

    def test_providers_lock_from_either_mirror(self):
        """The lock forms the docs give for a provider on no public registry:
        from the local mirror scripts/install fills with both platforms, and
        from the network mirror. Each pins both platforms' packages."""
        plugins = os.path.join(self.tmp, "lock-plugins")
        for platform in PLATFORMS:
            run([os.path.join(REPO, "scripts", "install"), "--platform", platform, _release.dist],
                env=dict(os.environ, ZELK_PLUGIN_DIR=plugins))
        both = {package_hash(zip_contents(_release.zip_for(p))) for p in PLATFORMS}
        platforms = [f"-platform={p}" for p in PLATFORMS]
        for name, source, env in (("fs-mirror", f"-fs-mirror={plugins}", {}),
                                  ("net-mirror", f"-net-mirror={self.mirror.url}", {"SSL_CERT_FILE": self.ca.ca_file})):
            with self.subTest(name):
                ws = self.workspace(REQUIRED_VERSION.format(version=_release.version),
                                    cli_config="# no provider_installation block\n")
                self.tf(ws, "providers", "lock", "-no-color", source, *platforms, env=env, starts_provider=False)
                lock = read_file(os.path.join(ws.path, ".terraform.lock.hcl"))
                self.assertEqual(lock_hashes(lock), both)


DEV_OVERRIDE_CONFIG = """\
provider_installation {{
  dev_overrides {{
    "zelklab/zelk" = {directory}
  }}
  direct {{}}
}}
"""


class Arm64ReleaseTest(E2ETestCase):
    """The released linux_arm64 provider, installed by scripts/install from
    the signed zip, read through by Terraform under qemu-user. Runs only with
    the real binary (ZELK_ARM64_PROVIDER) and qemu-aarch64-static on PATH."""

    SECRETS = {"ARM_SECRET": distinctive("arm64-secret")}
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    def test_apply_with_the_released_arm64_provider(self):
        if not _release.arm64_is_real:
            self.skipTest(f"{ARM64_PROVIDER_ENV} is not set: the linux_arm64 zip holds a packaging stand-in")
        qemu = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")
        if not qemu:
            self.skipTest("no qemu-aarch64-static on PATH to run the linux_arm64 provider")
        home = os.path.join(self.tmp, "home")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELK_", "GNUPG"))}
        env["HOME"] = home
        run([os.path.join(REPO, "scripts", "install"), "--platform", ARM64, _release.dist], env=env)
        installed = os.path.join(home, install_path(ARM64))
        # Terraform starts what dev_overrides names; this one hands the
        # installed arm64 executable to qemu.
        wrapper_dir = os.path.join(self.tmp, "arm64")
        os.makedirs(wrapper_dir)
        wrapper = os.path.join(wrapper_dir, PROVIDER_BINARY)
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nexec {qemu} {installed} "$@"\n')
        os.chmod(wrapper, 0o755)
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.server.url, self.token) + READ_AND_OUTPUT,
                            cli_config=DEV_OVERRIDE_CONFIG.format(directory=json.dumps(wrapper_dir)))
        self.tf(ws, "apply", "-auto-approve", "-no-color", timeout=300)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["app"]["value"], self.SECRETS)


if __name__ == "__main__":
    unittest.main()
