"""The provider on a host whose OpenSSL configuration loads modules: an
engine, or a provider module. The provider reads no OpenSSL configuration,
so neither reaches the process (in the static binary either would pull the
host's shared libcrypto and libc in beside the built-in ones)."""

import os
import subprocess
import unittest

from harness import READ_NAMES, REQUIRED_PROVIDERS, DevServer, E2ETestCase, distinctive, provider_block
from private_ca import PrivateCa

SECRETS = {"DB_PASSWORD": distinctive("openssl-conf")}

ENGINE_CONFIG = """\
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
afalg = afalg_section
[afalg_section]
dynamic_path = {enginesdir}/afalg.so
default_algorithms = ALL
init = 1
"""

PROVIDER_MODULE_CONFIG = """\
openssl_conf = openssl_init
[openssl_init]
providers = provider_section
[provider_section]
default = default_section
legacy = legacy_section
[default_section]
activate = 1
[legacy_section]
activate = 1
"""


def openssl_dir(flag):
    """ENGINESDIR (-e) or MODULESDIR (-m) of the host's OpenSSL."""
    out = subprocess.run(["openssl", "version", flag], capture_output=True, text=True, check=True).stdout
    return out.split('"')[1]


class OpensslConfigTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": SECRETS}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = PrivateCa(os.path.join(cls.tmp, "ca"))
        cls.tls_server = DevServer(cls.DATA, cls.token, os.path.join(cls.tmp, "tls-server"),
                                   ("--tls-cert", cls.ca.cert_file, "--tls-key", cls.ca.key_file),
                                   ca_file=cls.ca.ca_file)
        cls.enginesdir = openssl_dir("-e")
        cls.modulesdir = openssl_dir("-m")

    @classmethod
    def tearDownClass(cls):
        cls.tls_server.stop()
        super().tearDownClass()

    def plan_with(self, config_text, module):
        if not os.path.exists(module):
            self.skipTest(f"{module} is not on this host")
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(self.tls_server.url, self.token) + READ_NAMES)
        config = ws.write("openssl.cnf", config_text)
        result = self.tf(ws, "plan", "-no-color", env={
            "OPENSSL_CONF": config, "OPENSSL_ENGINES": self.enginesdir,
            "OPENSSL_MODULES": self.modulesdir, "SSL_CERT_FILE": self.ca.ca_file})
        self.assertIn('"DB_PASSWORD"', result.stdout, result.describe())

    def test_configuration_that_loads_an_engine(self):
        self.plan_with(ENGINE_CONFIG.format(enginesdir=self.enginesdir),
                       os.path.join(self.enginesdir, "afalg.so"))

    def test_configuration_that_activates_a_provider_module(self):
        self.plan_with(PROVIDER_MODULE_CONFIG, os.path.join(self.modulesdir, "legacy.so"))


if __name__ == "__main__":
    unittest.main()
