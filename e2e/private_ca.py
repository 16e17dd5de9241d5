"""A throw-away certificate authority and a server certificate for
127.0.0.1 and localhost, made with the openssl command-line tool."""

import os
import subprocess

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = zelk e2e test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class PrivateCa:
    """ca_file: the CA certificate (PEM); cert_file/key_file: the server's."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        config = os.path.join(directory, "openssl.cnf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(_CONFIG)
        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"]
        self._openssl("req", "-x509", "-config", config, "-extensions", "ca", *new_key,
                      "-keyout", ca_key, "-out", self.ca_file)
        self._openssl("req", "-x509", "-config", config, "-extensions", "server", *new_key,
                      "-subj", "/CN=localhost", "-CA", self.ca_file, "-CAkey", ca_key,
                      "-keyout", self.key_file, "-out", self.cert_file)

    @staticmethod
    def _openssl(*args):
        result = subprocess.run(["openssl", *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr}")
