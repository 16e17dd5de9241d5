"""What the benchmark ran on, and how busy the rest of the machine was."""

import datetime
import os
import platform
import resource
import struct
import time


def description():
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_kib = 0
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            mem_kib = int(f.readline().split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return (f"{os.cpu_count()} CPUs ({model or 'unknown model'}), {mem_kib / 1048576:.1f} GiB RAM, "
            f"Linux {platform.release()}")


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def _cpu_times():
    """(busy, steal) seconds of all CPUs since boot."""
    with open("/proc/stat", encoding="utf-8") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    tick = os.sysconf("SC_CLK_TCK")
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return (user + nice + system + irq + softirq) / tick, steal / tick


def _own_cpu():
    """CPU seconds of this process and every child it has reaped."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


class LoadMeter:
    """CPU the rest of the machine used while the benchmark ran.

    other = all CPUs' busy time - the benchmark's own (itself and the children
    it reaped, i.e. Terraform, the providers, the dev server), per second of
    wall time, so 1.0 means one core kept busy by someone else.
    """

    def __init__(self):
        self.start_wall = time.monotonic()
        self.start_busy, self.start_steal = _cpu_times()
        self.start_own = _own_cpu()
        self.start_load = os.getloadavg()

    def report(self):
        wall = time.monotonic() - self.start_wall
        busy, steal = _cpu_times()
        own = _own_cpu() - self.start_own
        busy -= self.start_busy
        other = max(0.0, busy - own)
        end_load = os.getloadavg()
        return {
            "wall_s": wall,
            "own_cores": own / wall if wall else 0.0,
            "other_cores": other / wall if wall else 0.0,
            "steal_cores": (steal - self.start_steal) / wall if wall else 0.0,
            "load_start": self.start_load[0],
            "load_end": end_load[0],
        }


def linkage(path):
    """'static' or 'dynamic' (has an ELF interpreter), '' when unknown."""
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            if header[:4] != b"\x7fELF" or header[4] != 2:
                return ""
            phoff, = struct.unpack_from("<Q", header, 32)
            phentsize, phnum = struct.unpack_from("<HH", header, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return ""
    kinds = [struct.unpack_from("<I", table, i * phentsize)[0] for i in range(phnum)]
    pie = struct.unpack_from("<H", header, 16)[0] == 3  # ET_DYN
    if 3 in kinds:  # PT_INTERP
        return "dynamic, PIE" if pie else "dynamic"
    return "static-pie" if pie else "static"


def binary_note(path):
    st = os.stat(path)
    built = datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
    return f"{path} ({linkage(path) or 'not ELF'}, {st.st_size / 1048576:.1f} MiB, built {built:%Y-%m-%d %H:%M} UTC)"
