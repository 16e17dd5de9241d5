"""scripts/lib/sbom.py on small fixtures: the SBOM follows the link map (only
inputs that put bytes in the binary, each traced to the package it came
from), refuses a library of the build machine's own, reads licenses from
Debian copyright files, and catches an SBOM that disagrees with the versions
a binary states. (The SBOMs of a real release: test_release.)"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import REPO

SBOM = os.path.join(REPO, "scripts", "lib", "sbom.py")
sys.path.insert(0, os.path.dirname(SBOM))
import sbom  # noqa: E402


def map_line(path, section, size=0x40):
    """One input-section line of an lld link map."""
    return f"          2012a0           2012a0 {size:8x}    16         {path}:({section})\n"


class SbomGenerateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelk-sbom-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.sysroot = os.path.join(self.tmp, "sysroot")
        self.prefix = os.path.join(self.tmp, "curl-prefix")
        self.build = os.path.join(self.tmp, "build")
        lib = "usr/lib/x86_64-linux-gnu"
        for path in (f"{self.sysroot}/{lib}/libssl.a", f"{self.sysroot}/{lib}/libcrypto.a",
                     f"{self.sysroot}/{lib}/libgtest.a", f"{self.sysroot}/usr/lib/gcc/x86_64-linux-gnu/12/crtend.o",
                     f"{self.prefix}/lib/libcurl.a", f"{self.build}/internal/base/libzelk_base.a"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()
        apache = [{"license": {"id": "Apache-2.0"}}]
        self.inventories = [self.write("sysroot.json", {"root": self.sysroot, "arch": "amd64", "packages": [
            {"name": "libssl-dev", "version": "3.0.22-1~deb12u2", "arch": "amd64", "source": "openssl",
             "source_version": "3.0.22-1~deb12u2", "licenses": apache,
             "files": [f"{lib}/libssl.a", f"{lib}/libcrypto.a"]},
            {"name": "libgtest-dev", "version": "1.12.1-0.2", "arch": "amd64", "source": "googletest",
             "source_version": "1.12.1-0.2", "licenses": apache, "files": [f"{lib}/libgtest.a"]},
            {"name": "libgcc-12-dev", "version": "12.2.0-14+deb12u1", "arch": "amd64", "source": "gcc-12",
             "source_version": "12.2.0-14+deb12u1", "licenses": apache,
             "files": ["usr/lib/gcc/x86_64-linux-gnu/12/crtend.o"]},
        ]}), self.write("curl.json", {"root": self.prefix, "arch": "amd64", "packages": [
            {"name": "curl", "version": "7.88.1-10+deb12u15", "arch": "source", "source": "curl",
             "source_version": "7.88.1-10+deb12u15", "licenses": [{"license": {"id": "curl"}}],
             "files": ["lib/libcurl.a"]}]})]

    def write(self, name, doc):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return path

    def generate(self, map_lines):
        link_map = os.path.join(self.tmp, "provider.map")
        with open(link_map, "w", encoding="utf-8") as f:
            f.write("             VMA              LMA     Size Align Out     In      Symbol\n")
            f.writelines(map_lines)
        out = os.path.join(self.tmp, "provider.cdx.json")
        result = subprocess.run([sys.executable, SBOM, "generate", "--map", link_map, "--platform", "linux_amd64",
                                 "--version", "1.2.3", "--build-dir", self.build, "--output", out,
                                 *self.inventories], capture_output=True, text=True)
        if result.returncode != 0:
            return None, result.stderr
        with open(out, encoding="utf-8") as f:
            return json.load(f), result.stderr

    def test_components_follow_the_link_map(self):
        lib = f"{self.sysroot}/usr/lib/x86_64-linux-gnu"
        bom, err = self.generate([
            map_line(f"{lib}/libssl.a(libssl-lib-ssl_lib.o)", ".text.SSL_new"),
            # reached through a -L path with .. in it
            map_line(f"{self.sysroot}/usr/lib/gcc/x86_64-linux-gnu/12/../../../x86_64-linux-gnu/libcrypto.a"
                     "(libcrypto-lib-evp_enc.o)", ".text.EVP_EncryptInit"),
            map_line(f"{self.sysroot}/usr/lib/gcc/x86_64-linux-gnu/12/crtend.o", ".eh_frame"),
            map_line(f"{self.prefix}/lib/libcurl.a(libcurl_la-easy.o)", ".text.curl_easy_init"),
            # searched but nothing kept: not in the binary
            map_line(f"{lib}/libgtest.a(gtest-all.o)", ".text.unused", size=0),
            # the product's own code, relative to the build directory
            map_line("internal/base/libzelk_base.a(status.cpp.o)", ".text._ZN4zelk4base6StatusC2Ev"),
            map_line("<internal>", ".comment"),
        ])
        self.assertIsNotNone(bom, err)
        self.assertEqual(bom["specVersion"], "1.5")
        self.assertEqual(bom["metadata"]["component"]["version"], "1.2.3")
        by_name = {c["name"]: c for c in bom["components"]}
        self.assertEqual(sorted(by_name), ["curl", "libgcc-12-dev", "libssl-dev"])
        ssl = by_name["libssl-dev"]
        self.assertEqual(ssl["purl"],
                         "pkg:deb/debian/libssl-dev@3.0.22-1~deb12u2?arch=amd64&distro=debian-12&upstream=openssl")
        self.assertIn({"name": "linked", "value": "libcrypto.a libssl.a"}, ssl["properties"])
        self.assertEqual(by_name["curl"]["purl"],
                         "pkg:deb/debian/curl@7.88.1-10%2Bdeb12u15?arch=source&distro=debian-12")
        self.assertEqual(bom["dependencies"],
                         [{"ref": "terraform-provider-zelk", "dependsOn": [c["bom-ref"] for c in bom["components"]]}])

    def test_refuses_a_library_no_fetched_package_holds(self):
        bom, err = self.generate([
            map_line(f"{self.sysroot}/usr/lib/x86_64-linux-gnu/libssl.a(ssl_lib.o)", ".text.SSL_new"),
            map_line("/usr/lib/x86_64-linux-gnu/libz.a(deflate.o)", ".text.deflate"),
        ])
        self.assertIsNone(bom)
        self.assertIn("/usr/lib/x86_64-linux-gnu/libz.a", err)
        self.assertIn("no fetched package holds", err)

    def test_same_content_same_serial_number(self):
        lines = [map_line(f"{self.prefix}/lib/libcurl.a(easy.o)", ".text.curl_easy_init")]
        first, _ = self.generate(lines)
        second, _ = self.generate(lines)
        self.assertRegex(first["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$")
        first["metadata"].pop("timestamp"), second["metadata"].pop("timestamp")
        first.pop("serialNumber"), second.pop("serialNumber")
        self.assertEqual(first, second)


class SbomLicenseTest(unittest.TestCase):
    def test_licenses_from_copyright_files(self):
        dep5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
        cases = [
            ("DEP-5, Files: *", dep5 + "Files: *\nCopyright: x\nLicense: Apache-2.0\n\n"
             "Files: debian/*\nLicense: GPL-2+\n", "openssl", [{"license": {"id": "Apache-2.0"}}]),
            ("GNU short name", dep5 + "Files: *\nLicense: GPL-2+\n", "x", [{"license": {"id": "GPL-2.0-or-later"}}]),
            ("Debian variant of BSD", dep5 + "Files: *\nLicense: BSD-3-Clause~Google\n", "protobuf",
             [{"license": {"id": "BSD-3-Clause"}}]),
            ("Expat", dep5 + "Files: *\nLicense: Expat\n", "x", [{"license": {"id": "MIT"}}]),
            ("a choice", dep5 + "Files: *\nLicense: BSD-3-clause or GPL-2\n", "x",
             [{"expression": "BSD-3-Clause OR GPL-2.0-only"}]),
            ("unknown name kept as a name", dep5 + "Files: *\nLicense: Zelk-Custom\n", "x",
             [{"license": {"name": "Zelk-Custom"}}]),
            ("free text, known source", "This is the Debian prepackaged version of the GNU C Library.\n", "glibc",
             [{"license": {"id": "LGPL-2.1-or-later"}}]),
            ("free text, unknown source", "Some words.\n", "mystery",
             [{"license": {"name": "see the package's copyright file"}}]),
        ]
        for name, text, source, want in cases:
            with self.subTest(name):
                self.assertEqual(sbom.license_of(text, source), want)


class SbomCheckTest(unittest.TestCase):
    def check(self, binary_bytes, components):
        tmp = tempfile.mkdtemp(prefix="zelk-sbom-check-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        binary, doc = os.path.join(tmp, "bin"), os.path.join(tmp, "bom.json")
        with open(binary, "wb") as f:
            f.write(b"\0junk\0" + binary_bytes + b"\0more\0")
        with open(doc, "w", encoding="utf-8") as f:
            json.dump({"components": [{"name": n, "version": v} for n, v in components]}, f)
        return subprocess.run([sys.executable, SBOM, "check", "--sbom", doc, "--binary", binary],
                              capture_output=True, text=True)

    def test_versions_the_binary_states(self):
        ssl = b"OpenSSL 3.0.22 25 Aug 2026"
        curl = b"libcurl/7.88.1"
        zlib = b" deflate 1.2.13 Copyright 1995-2022 Jean-loup Gailly and Mark Adler "
        listed = [("libssl-dev", "3.0.22-1~deb12u2"), ("curl", "7.88.1-10+deb12u15"),
                  ("zlib1g-dev", "1:1.2.13.dfsg-1+deb12u1")]
        cases = [
            ("all agree", ssl + b"\0" + curl + b"\0" + zlib, listed, None),
            ("older OpenSSL in the SBOM", ssl, [("libssl-dev", "3.0.19-1~deb12u2")], "libssl-dev 3.0.19"),
            ("two OpenSSL versions in the binary", ssl + b"\0OpenSSL 3.0.19 27 Jan 2026", listed,
             "['3.0.19', '3.0.22']"),
            ("libcurl missing from the SBOM", curl, listed[:1], "lists no curl"),
            ("a library the binary says nothing of", b"", listed, None),
        ]
        for name, data, components, error in cases:
            with self.subTest(name):
                result = self.check(data, components)
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(error, result.stderr)


if __name__ == "__main__":
    unittest.main()
