"""scripts/check-platform-binary: which files pass as a platform's release
binary. The static build's provider (stripped here) stands for linux_amd64,
ZELK_ARM64_PROVIDER (set by scripts/test) for linux_arm64."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import PROVIDER_BINARY, REPO, provider_dir

CHECK = os.path.join(REPO, "scripts", "check-platform-binary")


def check(platform, path):
    return subprocess.run([CHECK, platform, path], stdin=subprocess.DEVNULL, capture_output=True, text=True)


class PlatformBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zelk-e2e-platform-")
        unstripped = os.path.join(provider_dir(), PROVIDER_BINARY)
        cls.amd64 = os.path.join(cls.tmp, "amd64")
        subprocess.run(["strip", "--strip-all", "-o", cls.amd64, unstripped], check=True)
        cls.unstripped = unstripped
        cls.script = os.path.join(cls.tmp, "script")
        with open(cls.script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(cls.script, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assertVerdict(self, platform, path, refusal):
        result = check(platform, path)
        if refusal is None:
            self.assertEqual((result.returncode, result.stderr), (0, ""), f"{platform} {path}")
        else:
            self.assertEqual(result.returncode, 1, f"{platform} {path} passed")
            self.assertIn(f"{path} {refusal}", result.stderr)

    def test_amd64_files(self):
        dynamic = shutil.which("true")
        cases = [
            ("linux_amd64", self.amd64, None),
            ("linux_arm64", self.amd64, "is not a linux_arm64 executable: ELF 64-bit LSB executable, x86-64"),
            ("linux_amd64", self.unstripped, "is not stripped"),
            ("linux_amd64", dynamic, "is not a linux_amd64 executable"),
            ("linux_amd64", self.script, "is not a linux_amd64 executable: POSIX shell script"),
            ("linux_amd64", os.path.join(self.tmp, "missing"), "is missing or not executable"),
        ]
        for platform, path, refusal in cases:
            with self.subTest(platform=platform, path=path):
                self.assertVerdict(platform, path, refusal)

    def test_arm64_files(self):
        arm64 = os.environ.get("ZELK_ARM64_PROVIDER")
        if not arm64:
            self.skipTest("ZELK_ARM64_PROVIDER is not set (scripts/test sets it to the linux_arm64 build)")
        cases = [
            ("linux_arm64", arm64, None),
            ("linux_amd64", arm64, "is not a linux_amd64 executable: ELF 64-bit LSB executable, ARM aarch64"),
        ]
        for platform, path, refusal in cases:
            with self.subTest(platform=platform):
                self.assertVerdict(platform, path, refusal)

    def test_unknown_platform(self):
        result = check("linux_386", self.amd64)
        self.assertEqual(result.returncode, 1)
        self.assertIn("unknown platform 'linux_386'", result.stderr)


if __name__ == "__main__":
    unittest.main()
