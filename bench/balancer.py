#!/usr/bin/env python3
"""dovecote alone beside three dovecote processes behind HAProxy (doc/haproxy.cfg).

The same wrk workloads go once straight to one instance and once through
HAProxy to three instances serving the same tree. The instances are pinned to
the same cores in both setups, HAProxy to cores of its own, wrk to others: so
the table shows what the extra hop costs on one machine (requests/s, latency,
CPU per request of dovecote and of HAProxy), not the gain of more machines.
Only loopback traffic, every run bounded in time, and only the processes
started here are signalled. Needs haproxy, wrk and taskset.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

from sidebyside import WORKLOADS as SIDE_BY_SIDE  # noqa: E402
from sidebyside import (
    BenchError,
    Dovecote,
    Load,
    Server,
    Workload,
    buildDovecote,
    checkWorkload,  # noqa: E402
    cpuList,
    cpuSeconds,
    freePort,
    median,
    parseCpuList,
    ratio,
    record,
    runMain,
    say,
)

ROOT_DIR = os.path.dirname(BENCH_DIR)
LARGE_SIZE = 64 << 20

# The side-by-side workloads over the same small files, and a large file
# small enough that a run through the balancer stays short.
WORKLOADS = [w for w in SIDE_BY_SIDE if w.key in ("small-64", "page", "close")] + [
    Workload(
        "large",
        "64 MiB file, 16 connections",
        "/large.bin",
        16,
        "bulk",
        check={"status": 200, "length": LARGE_SIZE},
    ),
]


class HAProxy(Server):
    """HAProxy in the foreground with doc/haproxy.cfg, its servers replaced by ours."""

    def __init__(self, workdir, cores, binary, backends):
        super().__init__("haproxy", workdir, None, cores)
        self.binary = binary
        self.backends = backends
        self.log = os.path.join(workdir, "haproxy.log")

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.port = freePort()
        with open(os.path.join(ROOT_DIR, "doc", "haproxy.cfg")) as f:
            text = f.read()
        replacements = [("bind :80", f"bind 127.0.0.1:{self.port}")] + [
            (f"127.0.0.1:{8001 + i}", f"127.0.0.1:{backend.port}")
            for i, backend in enumerate(self.backends)
        ]
        for old, new in replacements:
            if text.count(old) != 1:
                raise BenchError(f"doc/haproxy.cfg holds {old!r} {text.count(old)} times, not once")
            text = text.replace(old, new)
        paths = [os.path.join(self.workdir, n) for n in ("global.cfg", "dovecote.cfg")]
        with open(paths[0], "w") as f:
            f.write(f"global\n    maxconn 4096\n    nbthread {len(self.cores)}\n")
        with open(paths[1], "w") as f:
            f.write(text)
        self.command = [
            "taskset",
            "-c",
            cpuList(self.cores),
            self.binary,
            "-db",
            "-f",
            paths[0],
            "-f",
            paths[1],
        ]
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(
                self.command,
                stdout=out,
                stderr=out,
                stdin=subprocess.DEVNULL,
                start_new_session=True,
            )
        self.waitReady()


class Setup:
    """What wrk talks to (front) and the processes whose CPU time counts."""

    def __init__(self, label, front, instances, balancer=None):
        self.label, self.front, self.instances, self.balancer = label, front, instances, balancer

    def processes(self):
        return self.instances + ([self.balancer] if self.balancer else [])


def buildFixture(www):
    os.makedirs(www)
    rule = ".cell { margin: 0 auto; padding: 4px 8px; color: #333; }\n"
    with open(os.path.join(www, "small.css"), "w") as f:
        f.write((rule * 20)[:1023] + "\n")
    para = "<p>The quick brown fox jumps over the lazy dog, again and again.</p>\n"
    with open(os.path.join(www, "page.html"), "w") as f:
        f.write((para * 300)[:16383] + "\n")
    block = os.urandom(1 << 20)
    with open(os.path.join(www, "large.bin"), "wb") as f:
        for _ in range(LARGE_SIZE // len(block)):
            f.write(block)
    for dirpath, _, filenames in os.walk(www):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)


def measure(load, setup, w, seconds, warmup):
    if warmup:
        load.run(setup.front, w, warmup)
    time.sleep(0.3)
    for s in setup.instances:
        s.truncateLog()
    before = [cpuSeconds(s.pids()) for s in setup.processes()]
    r = load.run(setup.front, w, seconds)
    time.sleep(0.3)
    cpu = [cpuSeconds(s.pids()) - b for s, b in zip(setup.processes(), before)]
    lines = sum(s.logLines() for s in setup.instances)
    secs = r["duration_us"] / 1e6
    out = {
        "requests": r["requests"],
        "lines": lines,
        "errors": {k: r[k] for k in ("connect", "read", "write", "status", "timeout") if r[k]},
    }
    dovecote_cpu, haproxy_cpu = sum(cpu[: len(setup.instances)]), sum(cpu[len(setup.instances) :])
    if w.kind == "rate":
        out["rps"] = r["requests"] / secs
        out["p99"] = r["p99_us"] / 1000
        out["cpu_dovecote"] = dovecote_cpu * 1e6 / r["requests"] if r["requests"] else None
        out["cpu_haproxy"] = (
            haproxy_cpu * 1e6 / r["requests"] if r["requests"] and setup.balancer else None
        )
    else:
        gb = r["bytes"] / 1e9
        out["mbps"] = r["bytes"] / secs / 1e6
        out["cpu_dovecote"] = dovecote_cpu * 1e3 / gb if gb else None
        out["cpu_haproxy"] = haproxy_cpu * 1e3 / gb if gb and setup.balancer else None
    return out


def table(setups, results):
    a, b = (s.label for s in setups)
    rows = [f"| workload | metric | {a} | {b} | ratio |", "|---|---|---:|---:|---:|"]
    for w in WORKLOADS:
        if w.kind == "rate":
            metrics = [
                ("rps", "requests/s", "{:,.0f}"),
                ("p99", "p99 latency, ms", "{:.2f}"),
                ("cpu_dovecote", "dovecote CPU µs per request", "{:.1f}"),
                ("cpu_haproxy", "HAProxy CPU µs per request", "{:.1f}"),
            ]
        else:
            metrics = [
                ("mbps", "MB/s", "{:,.0f}"),
                ("cpu_dovecote", "dovecote CPU ms per GB", "{:.1f}"),
                ("cpu_haproxy", "HAProxy CPU ms per GB", "{:.1f}"),
            ]
        for key, name, fmt in metrics:
            va, vb = (median([r[key] for r in results[w.key][s.label]]) for s in setups)
            cells = ["–" if v is None else fmt.format(v) for v in (va, vb)]
            rows.append(f"| {w.title} | {name} | {cells[0]} | {cells[1]} | {ratio(vb, va)} |")
    return "\n".join(rows)


def chooseCores(args):
    avail = sorted(os.sched_getaffinity(0))
    if args.server_cores:
        return (
            parseCpuList(args.server_cores),
            parseCpuList(args.haproxy_cores),
            parseCpuList(args.client_cores),
        )
    if len(avail) < 6:
        raise BenchError(
            "fewer than 6 cores: give --server-cores, --haproxy-cores and --client-cores"
        )
    third = min(4, len(avail) // 3)
    return avail[:third], avail[third : 2 * third], avail[2 * third : 2 * third + 2 * third]


def parseArgs():
    p = argparse.ArgumentParser(prog="bench/balancer.py", description=__doc__.splitlines()[0])
    p.add_argument("--duration", type=int, default=10, help="seconds per measured run (10)")
    p.add_argument("--warmup", type=int, default=1, help="seconds of load before each run (1)")
    p.add_argument(
        "--rounds", type=int, default=3, help="runs per setup and workload; medians are shown (3)"
    )
    p.add_argument("--dovecote", help="binary to measure (default: build/release/dovecote, built)")
    p.add_argument("--server-cores", help="cores of the dovecote instances, e.g. 0-3")
    p.add_argument("--haproxy-cores", help="cores of HAProxy, e.g. 4-7")
    p.add_argument("--client-cores", help="cores of wrk, e.g. 8-13")
    args = p.parse_args()
    if bool(args.server_cores) != bool(args.haproxy_cores) or bool(args.server_cores) != bool(
        args.client_cores
    ):
        p.error("give all three of --server-cores, --haproxy-cores and --client-cores, or none")
    return args


def onSignal(signum, frame):
    raise KeyboardInterrupt


def main():
    args = parseArgs()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, onSignal)
    wrk = shutil.which("wrk")
    haproxy = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
    if not wrk or not haproxy or not shutil.which("taskset"):
        raise BenchError(
            "wrk, haproxy and taskset are needed (apt-get install wrk haproxy util-linux)"
        )
    dovecote = os.path.abspath(args.dovecote) if args.dovecote else buildDovecote()
    server_cores, haproxy_cores, client_cores = chooseCores(args)
    os.sched_setaffinity(0, client_cores)
    tmp = tempfile.mkdtemp(prefix="dovecote-balancer-")
    processes = []
    try:
        www = os.path.join(tmp, "www")
        buildFixture(www)
        alone = Dovecote("one", os.path.join(tmp, "one"), www, server_cores, dovecote)
        three = [
            Dovecote(
                f"instance {i}", os.path.join(tmp, f"instance-{i}"), www, server_cores, dovecote
            )
            for i in range(1, 4)
        ]
        for d in [alone] + three:
            processes.append(d)
            d.start()
        balancer = HAProxy(os.path.join(tmp, "haproxy"), haproxy_cores, haproxy, three)
        processes.append(balancer)
        balancer.start()
        setups = [
            Setup("one instance", alone, [alone]),
            Setup("HAProxy + 3 instances", balancer, three, balancer),
        ]
        notes = []
        for w in WORKLOADS:
            for s in setups:
                fault = checkWorkload(s.front, w)
                if fault:
                    notes.append(f"{s.label} does not serve '{w.title}' as expected: {fault}")
        load = Load(wrk, client_cores, len(client_cores))
        results = {w.key: {s.label: [] for s in setups} for w in WORKLOADS}
        for rnd in range(args.rounds):
            for w in WORKLOADS:
                for s in setups if rnd % 2 == 0 else setups[::-1]:
                    say(f"{s.label}: {w.title} ({args.duration} s)")
                    record(measure(load, s, w, args.duration, args.warmup), s, w, results, notes)
        hv = subprocess.run([haproxy, "-v"], capture_output=True, text=True).stdout.split(" - ")[0]
        rev = subprocess.run(
            ["git", "-C", ROOT_DIR, "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        lines = [
            f"dovecote instances pinned to cores {cpuList(server_cores)} ({len(server_cores)} workers each),"
            f" HAProxy to cores {cpuList(haproxy_cores)} ({len(haproxy_cores)} threads),"
            f" wrk to cores {cpuList(client_cores)} ({len(client_cores)} threads).",
            f"Runs: {args.duration} s after {args.warmup} s of warm-up, {args.rounds} round(s), setups in turns;"
            f" dovecote {rev}, {hv}. Ratio: through HAProxy / one instance.",
            "",
            table(setups, results),
        ]
        if notes:
            lines += ["", "Notes:"] + [f"- {n}" for n in notes]
        print("\n".join(lines), flush=True)
    finally:
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    runMain(main)
