"""Plan costs: `terraform plan` over N zelk_secrets reads against the dev
server, next to a provider-free plan of the same items as locals. Each
provider runs behind build/bench/zelk_rusage_wrapper, which charges it the
CPU and peak RSS of each of its launches."""

import json
import os
import resource
import shutil
import subprocess
import time

import prepare
from launch import harness

PROJECT, ENVIRONMENT = "bench", "prod"
KEYS_PER_FOLDER = 5


def folder(i):
    return f"/f{i:04d}"


def secrets(i):
    return {f"KEY_{k}": f"value-{i:04d}-{k}-0123456789abcdef" for k in range(KEYS_PER_FOLDER)}


def server_data(reads):
    return {PROJECT: {ENVIRONMENT: {folder(i): secrets(i) for i in range(reads)}}}


def provider_config(reads, url, token):
    parts = [harness.REQUIRED_PROVIDERS, harness.provider_block(url, token)]
    for i in range(reads):
        parts.append(f'data "zelk_secrets" "s{i:04d}" {{\n  project     = "{PROJECT}"\n'
                     f'  environment = "{ENVIRONMENT}"\n  folder      = "{folder(i)}"\n}}\n')
    return "\n".join(parts)


def locals_config(reads):
    """The same items, with the answers inline: everything but the provider."""
    lines = ["locals {"]
    for i in range(reads):
        values = ", ".join(f'{k} = "{v}"' for k, v in secrets(i).items())
        lines.append(f'  s{i:04d} = {{ project = "{PROJECT}", environment = "{ENVIRONMENT}", '
                     f'folder = "{folder(i)}", values = {{ {values} }} }}')
    lines.append("}")
    return "\n".join(lines) + "\n"


class ProviderUnderTest:
    """A dev_overrides directory whose terraform-provider-zelk is the rusage
    wrapper in front of `binary`."""

    def __init__(self, binary, wrapper, parent, index):
        self.binary = binary
        self.directory = os.path.join(parent, f"provider-{index}")
        os.makedirs(self.directory)
        shutil.copy2(wrapper, os.path.join(self.directory, harness.PROVIDER_BINARY))
        os.symlink(os.path.abspath(binary), os.path.join(self.directory, "real"))
        self.log = os.path.join(self.directory, "rusage.jsonl")

    def take_launches(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                launches = [json.loads(line) for line in f if line.strip()]
            os.unlink(self.log)
        except FileNotFoundError:
            launches = []
        return launches


class PlanBench:
    def __init__(self, tf, providers, wrapper, sizes, parent):
        self.tf = tf
        self.sizes = sizes
        self.parent = parent
        self.token = harness.distinctive("tok-bench")
        self.server = harness.DevServer(server_data(max(sizes)), self.token,
                                        os.path.join(parent, "server"))
        self.providers = [ProviderUnderTest(b, wrapper, parent, i) for i, b in enumerate(providers)]
        # variant None: locals only; otherwise the provider's index
        self.workspaces = {}
        for size in sizes:
            for variant in [None, *range(len(providers))]:
                directory = self.providers[0 if variant is None else variant].directory
                ws = harness.Workspace(tf, directory, parent)
                ws.write("main.tf", locals_config(size) if variant is None
                         else provider_config(size, self.server.url, self.token))
                self.workspaces[(variant, size)] = ws

    def close(self):
        self.server.stop()

    def run(self, variant, size):
        """One plan: wall and CPU of the whole run, and the provider's launches."""
        ws = self.workspaces[(variant, size)]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        proc = subprocess.run([self.tf, "plan", "-input=false", "-no-color"], cwd=ws.path,
                              env=ws.env(), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=900)
        wall = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        label = "locals" if variant is None else os.path.basename(self.providers[variant].binary)
        if proc.returncode != 0:
            raise SystemExit(f"compare: terraform plan ({label}, {size}) failed:\n{proc.stderr}")
        result = {"wall_s": wall, "all_cpu_s": cpu}
        if variant is not None:
            reads = proc.stdout.count("Read complete after")
            launches = self.providers[variant].take_launches()
            if reads != size or not launches or any(l["status"] != 0 for l in launches):
                raise SystemExit(f"compare: terraform plan ({label}, {size}): {reads} reads, launches "
                                 f"{launches}\n{proc.stdout[-2000:]}\n{proc.stderr}")
            result.update(
                launches=len(launches),
                cpu_s=sum(l["user_ms"] + l["sys_ms"] for l in launches) / 1e3,
                peak_rss_kib=max(l["max_rss_kib"] for l in launches),
                switches=sum(l.get("voluntary_switches", 0) + l.get("involuntary_switches", 0)
                             for l in launches),
            )
        return result


def run(tf, providers, wrapper, sizes, rounds, parent):
    """{(variant, size): {metric: {round: value}}}, variants interleaved
    within each round and their order rotated from round to round."""
    bench = PlanBench(tf, providers, wrapper, sizes, parent)
    samples = {}
    try:
        variants = [None, *range(len(providers))]
        prepare.log(f"plans: {rounds} rounds of {len(variants)} variants x reads {sizes} "
                    f"(one warm-up round first)")
        for round_ in range(-1, rounds):
            for size in sizes:
                shift = (round_ + 1) % len(variants)
                for variant in variants[shift:] + variants[:shift]:
                    result = bench.run(variant, size)
                    if round_ < 0:
                        continue
                    for metric, value in result.items():
                        samples.setdefault((variant, size), {}).setdefault(metric, {})[round_] = value
            if round_ >= 0:
                prepare.log(f"plans: round {round_ + 1}/{rounds} done")
    finally:
        bench.close()
    return samples
