"""Launch costs: drives build/bench/zelk_launch_bench over several binaries,
interleaved, and collects its samples per binary, metric and round."""

import json
import os
import subprocess
import sys

import prepare

sys.path.insert(0, os.path.join(prepare.REPO, "e2e"))
import harness  # noqa: E402  (the suite's environment scrubbing)

METRICS = {
    "handshake": ("ms", "line_cpu_ms", "cpu_ms", "rss_kib", "threads"),
    "nocookie": ("wall_ms", "cpu_ms", "status"),
}


def clean_env():
    """The caller's environment without anything that changes what a provider does."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith(harness._SCRUBBED_PREFIXES) and k not in harness._SCRUBBED}


def run(bench, binaries, runs):
    """{binary index: {(kind, metric): {round: value}}}."""
    prepare.log(f"launches: {runs} rounds over {len(binaries)} binaries")
    proc = subprocess.run([bench, "--runs", str(runs), *binaries], env=clean_env(),
                          stdout=subprocess.PIPE, text=True, timeout=60 + runs * len(binaries) * 30)
    if proc.returncode != 0:
        raise SystemExit(f"compare: {bench} failed (exit {proc.returncode})")
    samples = {i: {} for i in range(len(binaries))}
    for line in proc.stdout.splitlines():
        record = json.loads(line)
        for metric in METRICS[record["kind"]]:
            series = samples[record["binary"]].setdefault((record["kind"], metric), {})
            series[record["round"]] = record[metric]
    return samples
