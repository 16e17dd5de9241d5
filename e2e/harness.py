"""Shared pieces of the end-to-end suite: the Terraform CLI, the built
provider, a local zelk dev server and throw-away Terraform working dirs.

Environment:
  ZELK_PROVIDER_DIR  directory holding the built terraform-provider-zelk
                     (default: <repo>/build)
  ZELK_TF            Terraform or OpenTofu executable (default: terraform on
                     PATH, else tofu)
  ZELK_E2E_KEEP      keep working directories for inspection when set
"""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.request
from dataclasses import dataclass, field

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(E2E_DIR)
DEV_SERVER = os.path.join(REPO, "tools", "zelk_dev_server.py")
PROVIDER_BINARY = "terraform-provider-zelk"

INSTALL_HELP = """\
No Terraform CLI found, so the end-to-end suite cannot run.
Install one of:
  - Terraform >= 1.6 (a single `terraform` executable; put it on PATH), or
  - OpenTofu >= 1.6 (`tofu` on PATH),
or point ZELK_TF at the executable. scripts/setup installs what this
project needs on a fresh machine."""

# Variables of the caller's shell that would change what Terraform or the
# provider does; every run starts without them.
_SCRUBBED_PREFIXES = ("TF_", "ZELK_", "PLUGIN_", "CHECKPOINT_")
_SCRUBBED = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
             "ALL_PROXY", "all_proxy", "TERRAFORM_CONFIG"}


def terraform_cli():
    """Path of the Terraform-compatible CLI to drive; raises when none."""
    explicit = os.environ.get("ZELK_TF")
    if explicit:
        path = shutil.which(explicit)
        if not path:
            raise RuntimeError(f"ZELK_TF={explicit!r} is not an executable.\n\n{INSTALL_HELP}")
        return path
    for name in ("terraform", "tofu"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError(INSTALL_HELP)


def provider_dir():
    """Directory holding the built provider; raises when it is missing."""
    directory = os.path.abspath(os.environ.get("ZELK_PROVIDER_DIR") or os.path.join(REPO, "build"))
    binary = os.path.join(directory, PROVIDER_BINARY)
    if not os.access(binary, os.X_OK):
        raise RuntimeError(
            f"{binary} is missing or not executable: build it first "
            f"(cmake --build build --target {PROVIDER_BINARY}) or set ZELK_PROVIDER_DIR.")
    return directory


def read_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def free_port():
    """A loopback port with nothing listening on it (for 'connection refused')."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def distinctive(label):
    """A value that cannot appear anywhere by accident."""
    return f"{label}-{secrets.token_hex(8)}"


def normalize(text):
    """Collapses whitespace, so text wrapped by Terraform compares as written."""
    return " ".join(text.split())


# --------------------------------------------------------------------------
# Dev server


class DevServer:
    """tools/zelk_dev_server.py running on a free loopback port."""

    def __init__(self, data, token, directory, extra_args=(), ca_file=None):
        """ca_file: the CA of a --tls-cert, for the control calls."""
        os.makedirs(directory, exist_ok=True)
        self._tls = ssl.create_default_context(cafile=ca_file) if ca_file else None
        self.token = token
        self.data = data
        self.data_path = os.path.join(directory, "secrets.json")
        self.record_path = os.path.join(directory, "requests.jsonl")
        with open(self.data_path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        self._stderr = open(os.path.join(directory, "server.stderr"), "w+", encoding="utf-8")
        env = dict(os.environ, ZELK_DEV_TOKEN=token)
        self.proc = subprocess.Popen(
            [sys.executable, DEV_SERVER, "--data", self.data_path, "--record", self.record_path,
             *extra_args],
            stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        match = re.fullmatch(r"listening on (https?://127\.0\.0\.1:(\d+))", line)
        if not match:
            self.stop()
            self._stderr.seek(0)
            raise RuntimeError(f"dev server did not start: {line!r} {self._stderr.read()}")
        self.url = match.group(1)
        self.port = int(match.group(2))

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10, context=self._tls) as resp:
            raw = resp.read()
        return json.loads(raw) if raw else None

    def add_fault(self, **fault):
        self._call("POST", "/_control/faults", fault)

    def clear_faults(self):
        self._call("DELETE", "/_control/faults")

    def clear_requests(self):
        self._call("DELETE", "/_control/requests")

    def requests(self, **match):
        """Resolve requests seen so far whose parsed query has these values."""
        return [r for r in self._call("GET", "/_control/requests")
                if all(r["params"].get(k) == v for k, v in match.items())]

    def wait_for_request(self, timeout=60, predicate=lambda r: True, **match):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.requests(**match) if predicate(r)]
            if found:
                return found[-1]
            time.sleep(0.1)
        raise AssertionError(f"the dev server saw no request matching {match} within {timeout}s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


# --------------------------------------------------------------------------
# Terraform runs


@dataclass
class Diagnostic:
    severity: str  # "Error" or "Warning"
    summary: str
    body: str  # everything below the summary line, whitespace-normalized

    def __str__(self):
        return f"{self.severity}: {self.summary} | {self.body}"


@dataclass
class Result:
    args: list
    rc: int
    stdout: str
    stderr: str
    log: str
    elapsed: float
    leftovers: list = field(default_factory=list)

    def diagnostics(self, severity="Error"):
        """The diagnostics Terraform printed on stderr, in order."""
        found = []
        current = None
        for line in self.stderr.splitlines():
            m = re.match(r"^(Error|Warning): (.*)$", line)
            if m:
                current = [m.group(1), m.group(2), []]
                found.append(current)
            elif current is not None:
                current[2].append(line)
        return [Diagnostic(s, summary, normalize("\n".join(body)))
                for s, summary, body in found if s == severity]

    def describe(self):
        return (f"terraform {' '.join(self.args)} -> rc={self.rc} in {self.elapsed:.1f}s\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def registry_host(tf):
    """The registry host that "zelklab/zelk" expands to for this CLI."""
    return "registry.opentofu.org" if "tofu" in os.path.basename(tf) else "registry.terraform.io"


CLI_CONFIG = """\
provider_installation {{
  dev_overrides {{
    "zelklab/zelk" = {provider_dir}
  }}
  direct {{}}
}}
"""


class Workspace:
    """A fresh Terraform working directory with its own CLI configuration.

    Every run gets TF_LOG=trace into a per-run log file, a TMPDIR inside the
    workspace (where the provider puts its plugin socket), no proxy or
    provider variables from the caller, and a dead HTTPS proxy so that any
    attempt to reach a registry fails at once instead of leaving the machine.
    """

    def __init__(self, tf, provider_directory, parent, cli_config=None):
        self.tf = tf
        self.provider_dir = provider_directory
        self.path = tempfile.mkdtemp(prefix="ws-", dir=parent)
        self.tmpdir = os.path.join(self.path, ".tmp")
        os.makedirs(self.tmpdir)
        self.cli_config = os.path.join(self.path, ".terraformrc")
        with open(self.cli_config, "w", encoding="utf-8") as f:
            f.write(cli_config or CLI_CONFIG.format(provider_dir=json.dumps(provider_directory)))
        self.runs = 0
        self.dead_proxy = f"http://127.0.0.1:{free_port()}"

    def write(self, name, text):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))
        return path

    def env(self, extra=None, log_path=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(_SCRUBBED_PREFIXES) and k not in _SCRUBBED}
        env.update({
            "TF_CLI_CONFIG_FILE": self.cli_config,
            "TF_IN_AUTOMATION": "1",
            "TF_INPUT": "0",
            "CHECKPOINT_DISABLE": "1",
            "TMPDIR": self.tmpdir,
            "HTTPS_PROXY": self.dead_proxy,
            "NO_PROXY": "127.0.0.1,localhost",
        })
        if log_path:
            env.update({"TF_LOG": "trace", "TF_LOG_PATH": log_path})
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def _command(self, args):
        return [self.tf, *args]

    def start(self, *args, env=None):
        """Starts terraform in its own session (process group); returns (Popen, log path)."""
        self.runs += 1
        log_path = os.path.join(self.path, f".terraform-{self.runs}.log")
        proc = subprocess.Popen(self._command(args), cwd=self.path, env=self.env(env, log_path),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                encoding="utf-8", errors="backslashreplace", start_new_session=True)
        return proc, log_path

    def finish(self, proc, log_path, args, started, timeout):
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc.pid)
            stdout, stderr = proc.communicate()
            raise AssertionError(f"terraform {' '.join(args)} did not finish within {timeout}s\n"
                                 f"--- stdout ---\n{stdout}\n--- stderr ---\n{stderr}")
        elapsed = time.monotonic() - started
        log = read_file(log_path) if os.path.exists(log_path) else ""
        for suffix, text in (("stdout", stdout), ("stderr", stderr)):
            with open(log_path[:-len(".log")] + "." + suffix, "w", encoding="utf-8") as f:
                f.write(text)
        return Result(list(args), proc.returncode, stdout, stderr, log, elapsed,
                      leftovers=self.leftovers(proc.pid))

    def run(self, *args, env=None, timeout=180):
        started = time.monotonic()
        proc, log_path = self.start(*args, env=env)
        return self.finish(proc, log_path, args, started, timeout)

    def leftovers(self, pgid):
        """Provider processes and plugin sockets this workspace's runs left behind."""
        found = [f"socket {name}" for name in os.listdir(self.tmpdir) if name.startswith("plugin")]
        for pid in _pids():
            try:
                if os.getpgid(pid) != pgid and self.tmpdir.encode() not in _environ(pid):
                    continue
                exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            except OSError:
                continue
            if exe.startswith(PROVIDER_BINARY):
                found.append(f"process {pid} {exe}")
        return found


def _pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def _environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read()
    except OSError:
        return b""


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# --------------------------------------------------------------------------
# Test case base


PROVIDER_LOGGER = "provider.terraform-provider-zelk"


class E2ETestCase(unittest.TestCase):
    """Base for scenario classes.

    A class sets DATA (project -> env -> folder -> secrets) to get one dev
    server for all its tests, reachable as cls.server with cls.token. Secret
    values in DATA and the token must never show up in Terraform's output or
    log; every run through self.tf() checks that, along with a clean provider
    shutdown.
    """

    DATA = None
    SERVER_ARGS = ()
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tf_path = terraform_cli()
        cls.provider_directory = provider_dir()
        cls.tmp = tempfile.mkdtemp(prefix=f"zelk-e2e-{cls.__name__}-")
        cls.token = distinctive("tok-e2e")
        cls.server = None
        if cls.DATA is not None:
            cls.server = DevServer(cls.DATA, cls.token, os.path.join(cls.tmp, "server"), cls.SERVER_ARGS)

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.stop()
        if os.environ.get("ZELK_E2E_KEEP"):
            print(f"\nkept {cls.tmp}", file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def secret_values(cls):
        values = set()
        for envs in (cls.DATA or {}).values():
            for folders in envs.values():
                for pairs in folders.values():
                    values.update(v for v in pairs.values() if len(v) >= 8)
        return values

    def workspace(self, main_tf=None, cli_config=None, files=None):
        ws = Workspace(self.tf_path, self.provider_directory, self.tmp, cli_config)
        if main_tf is not None:
            ws.write("main.tf", main_tf)
        for name, text in (files or {}).items():
            ws.write(name, text)
        return ws

    def tf(self, ws, *args, rc=0, env=None, reveals_secrets=False, starts_provider=None, timeout=180):
        """Runs terraform in ws and checks the run as a user would expect it.

        rc: expected exit code (None: any). reveals_secrets: the command is
        meant to print secret values (output -json, show -json).
        starts_provider: whether Terraform launches the provider in this run
        (None: decided by the command, see launches_provider).
        """
        result = ws.run(*args, env=env, timeout=timeout)
        self.check_run(result, rc=rc, reveals_secrets=reveals_secrets, extra_secrets=_env_secrets(env),
                       starts_provider=starts_provider)
        return result

    def check_run(self, result, rc=0, reveals_secrets=False, extra_secrets=(), starts_provider=None):
        if rc is not None:
            self.assertEqual(result.rc, rc, result.describe())
        self.assertEqual(result.leftovers, [], "left behind after the run\n" + result.describe())
        starts, clean, unclean = plugin_exits(result.log)
        forced = [line for line in result.log.splitlines() if "plugin failed to exit gracefully" in line]
        self.assertEqual(forced + unclean, [], "a provider process did not shut down cleanly\n" + result.describe())
        if starts_provider is None:
            starts_provider = launches_provider(result.args)
        if starts_provider:
            # Without a start the exit check below would hold vacuously.
            self.assertGreater(starts, 0, "no provider start found in the Terraform log\n" + result.describe())
        else:
            self.assertEqual(starts, 0, "Terraform started a provider where none was expected\n"
                             + result.describe())
        self.assertEqual(clean, starts, "every provider process started must exit with status 0\n"
                         + result.describe())
        hidden = {self.token, *extra_secrets}
        if not reveals_secrets:
            hidden |= self.secret_values()
        for value in sorted(hidden):
            for name, text in (("stdout", result.stdout), ("stderr", result.stderr), ("log", result.log)):
                if value in text:
                    where = [line for line in text.splitlines() if value in line][:3]
                    self.fail(f"{value!r} appears in the {name} of terraform {' '.join(result.args)}:\n"
                              + "\n".join(where))

    def assert_errors(self, result, *expected):
        """expected: (summary, detail-or-None) pairs, in the order printed."""
        got = result.diagnostics("Error")
        summaries = [d.summary for d in got]
        self.assertEqual(summaries, [s for s, _ in expected], result.describe())
        for diag, (_, detail) in zip(got, expected):
            if detail is not None:
                self.assertIn(normalize(detail), diag.body, result.describe())
        return got


# Subcommands that need no provider schema, so Terraform launches none.
COMMANDS_WITHOUT_PROVIDER = {"init", "output"}


def launches_provider(args):
    """Whether Terraform launches the provider for this command line."""
    command = next((arg for arg in args if not arg.startswith("-")), None)
    return command not in COMMANDS_WITHOUT_PROVIDER


def plugin_exits(log):
    """(providers started, clean exits, unclean exit lines) in a Terraform log."""
    starts = len(re.findall(r"starting plugin: path=\S*" + PROVIDER_BINARY, log))
    clean, unclean = 0, []
    for line in log.splitlines():
        if "plugin process exited" in line and PROVIDER_BINARY in line:
            if "[ERROR]" in line or "error=" in line:
                unclean.append(line)
            else:
                clean += 1
    return starts, clean, unclean


def _env_secrets(env):
    return {v for k, v in (env or {}).items() if k in ("ZELK_TOKEN",) and v and len(v.strip()) >= 8}


def provider_block(endpoint, token):
    return f'provider "zelk" {{\n  endpoint = "{endpoint}"\n  token    = "{token}"\n}}\n'


# Reads project "demo", environment "dev" and outputs the secret names.
READ_NAMES = """
data "zelk_secrets" "db" {
  project     = "demo"
  environment = "dev"
}

output "names" {
  value = sort(nonsensitive(keys(data.zelk_secrets.db.values)))
}
"""

REQUIRED_PROVIDERS = """\
terraform {
  required_providers {
    zelk = {
      source = "zelklab/zelk"
    }
  }
}
"""

# A provider block whose settings come from variables, which are unknown
# while the configuration is validated.
PROVIDER_FROM_VARIABLES = """\
variable "endpoint" {
  type = string
}

variable "token" {
  type      = string
  sensitive = true
}

provider "zelk" {
  endpoint = var.endpoint
  token    = var.token
}
"""
