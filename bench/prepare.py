"""Finds or builds what the benchmark runs: the provider and the bench tools
(CMake build through the machine-wide build lock) and the Go floor (built
once into a cache outside the repository)."""

import hashlib
import os
import shutil
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
PROVIDER = "terraform-provider-zelk"
GO_FLOOR = "go-floor-plugin"


def log(message):
    print(f"compare: {message}", file=sys.stderr, flush=True)


def build_dir():
    return os.path.abspath(os.environ.get("ZELK_BUILD_DIR") or os.path.join(REPO, "build"))


def _lock():
    return os.environ.get("ZELK_BUILD_LOCK", "/tmp/zelk-build.lock")


def _locked(cmd, **kwargs):
    """Runs cmd holding the build lock (flock), as every build on this machine does."""
    if shutil.which("flock"):
        cmd = ["flock", _lock(), *cmd]
    subprocess.run(cmd, check=True, **kwargs)


def cmake_build(targets):
    """Configures (if needed) and builds targets with the flags scripts/test uses."""
    directory = build_dir()
    env = dict(os.environ)
    args = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DZELK_BUILD_TESTS=ON"]
    if shutil.which("ccache"):
        cache = env.get("CCACHE_DIR", "/var/cache/zelk-ccache")
        try:
            os.makedirs(cache, exist_ok=True)
            writable = os.access(cache, os.W_OK)
        except OSError:
            writable = False
        if not writable:
            cache = os.path.join(os.path.expanduser("~"), ".cache", "zelk-ccache")
            os.makedirs(cache, exist_ok=True)
        env.update(CCACHE_DIR=cache, CCACHE_BASEDIR=REPO, CCACHE_NOHASHDIR="true")
        env.setdefault("CCACHE_MAXSIZE", "5G")
        args += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    if not os.path.exists(os.path.join(directory, "CMakeCache.txt")):
        log(f"configuring {directory}")
        _locked(["cmake", "-S", REPO, "-B", directory, *args, "-DZELK_SANITIZE=OFF"], env=env,
                stdout=sys.stderr)
    log(f"building {' '.join(targets)} in {directory}")
    _locked(["cmake", "--build", directory, "-j", str(os.cpu_count() or 2), "--target", *targets],
            env=env, stdout=sys.stderr)


def tools(providers_given, force_build):
    """Paths of (default provider, launch bench, rusage wrapper), building what is missing."""
    directory = build_dir()
    paths = {
        PROVIDER: os.path.join(directory, PROVIDER),
        "zelk_launch_bench": os.path.join(directory, "bench", "zelk_launch_bench"),
        "zelk_rusage_wrapper": os.path.join(directory, "bench", "zelk_rusage_wrapper"),
    }
    wanted = [t for t in paths if not (t == PROVIDER and providers_given)]
    missing = [t for t in wanted if not os.access(paths[t], os.X_OK)]
    if force_build or missing:
        cmake_build(wanted)
    return paths[PROVIDER], paths["zelk_launch_bench"], paths["zelk_rusage_wrapper"]


def _cache_dir():
    explicit = os.environ.get("ZELK_BENCH_CACHE")
    if explicit:
        return explicit
    system = "/var/cache/zelk-bench"
    try:
        os.makedirs(system, exist_ok=True)
        if os.access(system, os.W_OK):
            return system
    except OSError:
        pass
    return os.path.join(os.path.expanduser("~"), ".cache", "zelk-bench")


def _go_floor_source():
    """The directory holding go-floor's build.sh: ZELK_GO_FLOOR_SRC, or
    shared/anchors/go-floor next to this clone or next to its main worktree."""
    candidates = [os.environ.get("ZELK_GO_FLOOR_SRC"),
                  os.path.join(REPO, "..", "shared", "anchors", "go-floor")]
    try:
        common = subprocess.run(["git", "-C", REPO, "rev-parse", "--path-format=absolute",
                                 "--git-common-dir"], capture_output=True, text=True, check=True)
        main_tree = os.path.dirname(common.stdout.strip())
        candidates.append(os.path.join(main_tree, "..", "shared", "anchors", "go-floor"))
    except (OSError, subprocess.CalledProcessError):
        pass
    for candidate in candidates:
        if candidate and os.path.isfile(os.path.join(candidate, "build.sh")):
            return os.path.abspath(candidate)
    raise SystemExit("compare: cannot find the Go floor's build.sh (shared/anchors/go-floor next to "
                     "the repository); set ZELK_GO_FLOOR_SRC or pass --go-floor BINARY")


def _tree_digest(directory):
    digest = hashlib.sha256()
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            digest.update(os.path.relpath(path, directory).encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def go_floor(explicit):
    """Path of the Go floor plugin; built into the cache when missing or stale."""
    if explicit:
        return os.path.abspath(explicit)
    source = _go_floor_source()
    out = os.path.join(_cache_dir(), "go-floor")
    binary = os.path.join(out, GO_FLOOR)
    stamp = os.path.join(out, "source.sha256")
    digest = _tree_digest(source)
    try:
        with open(stamp, encoding="utf-8") as f:
            fresh = f.read().strip() == digest and os.access(binary, os.X_OK)
    except OSError:
        fresh = False
    if not fresh:
        log(f"building the Go floor from {source} into {out} (installs Debian's Go packages if missing)")
        os.makedirs(out, exist_ok=True)
        _locked(["sh", os.path.join(source, "build.sh"), out], stdout=sys.stderr)
        with open(stamp, "w", encoding="utf-8") as f:
            f.write(digest + "\n")
    return binary


def evict_from_page_cache(paths):
    """Drops each file from the page cache, so that the first launch reads it
    in as exec does. A binary just written (by the linker, strip or cp) sits
    in the cache in the large pieces it was written in, and the kernel maps a
    whole piece at the first touch: its RSS would follow what wrote it last
    instead of what it runs."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
