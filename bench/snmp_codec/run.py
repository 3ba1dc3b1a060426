#!/usr/bin/env python3
"""CPU of the SNMP engine's codec and of a real walk, beside net-snmp's snmpbulkwalk.

1. Codec figures (snmp_codec_bench without --walk): CPU per 100k varbinds decoded from GETBULK
   responses of 33 interface columns (v2c, and v3 authPriv SHA-256/AES-128 with digest check and
   decryption), CPU per GETBULK request encoded, and per OID parsed and formatted.
2. The same walk of ifTable and ifXTable (--rows rows, 41 columns, max-repetitions 25, one
   subtree per request as snmpbulkwalk does) from devsim, by the engine (snmp_codec_bench --walk)
   and by snmpbulkwalk, v2c and v3 authPriv. Printed per client: varbinds per walk and CPU per 100k
   varbinds, both of the whole process (user+system as the kernel counts it for the child, start-up
   included) and, for the engine, of the walk alone (its own CPU clock around the requests) and of
   that the user-space part (the engine's code; the rest is the kernel's UDP work).

Each figure is the median over --runs runs. With --before PATH (a snmp_codec_bench built from an
earlier commit) every run measures that binary too, interleaved with the current one, and the
ratio after/before follows each figure.

Usage: bench/snmp_codec/run.py [--build DIR] [--before PATH] [--runs N] [--rows N] [--seconds S]
The build directory (default build/release) must hold bench/snmp_codec/snmp_codec_bench and
tools/devsim/devsim. Needs python3's standard library and snmpbulkwalk.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import benchlib  # noqa: E402

COMMUNITY = "benchcodec"
V3_USER, V3_AUTH, V3_PRIV = "benchv3", "bench-auth-phrase", "bench-priv-phrase"
ROOTS = [benchlib.IF, benchlib.IFX]


def run_measured(argv):
    """Runs argv to completion; returns (stdout, user+system CPU seconds of the child)."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode})")
    return text, ru.ru_utime + ru.ru_stime


def codec_figures(binary, seconds):
    text, _ = run_measured([binary, "--seconds", str(seconds)])
    figures = {}
    for line in text.splitlines():
        name, value, *what = line.split()
        figures[name] = (float(value), " ".join(what).split(" (")[0])
    return figures


def start_devsim(binary, workdir, rows):
    recording = os.path.join(workdir, "ifmib.snmprec")
    with open(recording, "w") as f:
        for line in benchlib.if_mib_lines(rows):
            f.write(line + "\n")
    cfg, ready = os.path.join(workdir, "devsim.json"), os.path.join(workdir, "ready.json")
    group = {"name": "bench", "recording": recording, "count": 1, "firstAddress": "127.0.0.1",
             "community": COMMUNITY, "maxResponseBytes": 65507,
             "v3": {"user": V3_USER, "authProtocol": "SHA-256", "authKey": V3_AUTH,
                    "privProtocol": "AES-128", "privKey": V3_PRIV}}
    with open(cfg, "w") as f:
        json.dump({"port": 0, "groups": [group]}, f)
    log = open(os.path.join(workdir, "devsim.log"), "w")
    proc = subprocess.Popen([binary, "--config", cfg, "--threads", "1", "--ready-file", ready],
                            stdout=log, stderr=log)
    benchlib.wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, 120, "devsim's ready file")
    if proc.poll() is not None:
        raise RuntimeError("devsim did not come up; see " + log.name)
    with open(ready) as f:
        return proc, json.load(f)["port"]


def bulkwalk(port, v3):
    """snmpbulkwalk's CPU and varbinds for the walk: one process per subtree, as one would run it."""
    tool = shutil.which("snmpbulkwalk")
    sec = (["-v3", "-l", "authPriv", "-u", V3_USER, "-a", "SHA-256", "-A", V3_AUTH, "-x", "AES", "-X", V3_PRIV]
           if v3 else ["-v2c", "-c", COMMUNITY])
    cpu, varbinds = 0.0, 0
    for root in ROOTS:
        text, c = run_measured([tool, *sec, "-m", "", "-On", "-Cr25", "-r", "2", f"127.0.0.1:{port}", root])
        cpu += c
        varbinds += sum(1 for line in text.splitlines() if line.startswith("."))
    return {"varbinds": varbinds, "process": cpu}


def engine_walk(binary, port, v3):
    sec = ["--v3-user", V3_USER, "--auth-pass", V3_AUTH, "--priv-pass", V3_PRIV] if v3 else ["--community", COMMUNITY]
    text, cpu = run_measured([binary, "--walk", f"127.0.0.1:{port}", *sec, "--max-repetitions", "25", *ROOTS])
    words = text.split()  # walk N varbinds N requests S cpu-s U user-s ...
    return {"varbinds": int(words[1]), "process": cpu, "walk": float(words[5]), "user": float(words[7])}


def median(values):
    return statistics.median(values) if values else 0.0


def main():
    ap = benchlib.bench_args(__doc__)
    ap.add_argument("--before", help="a snmp_codec_bench of an earlier commit, measured interleaved")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    after = os.path.join(args.build, "bench", "snmp_codec", "snmp_codec_bench")
    devsim_bin = os.path.join(args.build, "tools", "devsim", "devsim")
    for p in [after, devsim_bin] + ([args.before] if args.before else []):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: build snmp_codec_bench and devsim first")
    if not shutil.which("snmpbulkwalk"):
        sys.exit("snmpbulkwalk is missing (apt-get install snmp)")
    binaries = {"after": after}
    if args.before:
        binaries["before"] = os.path.abspath(args.before)
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} "
          f"on {os.cpu_count()} CPUs; {args.runs} runs, medians")

    codec = {k: {} for k in binaries}
    for _ in range(args.runs):
        for k, b in binaries.items():
            for name, (value, unit) in codec_figures(b, args.seconds).items():
                codec[k].setdefault(name, ([], unit))[0].append(value)
    print("\ncodec (CPU of this process alone)")
    for name, (values, unit) in codec["after"].items():
        line = f"  {name:<20} {median(values):10.3f} {unit}"
        if "before" in codec and name in codec["before"]:
            b = median(codec["before"][name][0])
            line += f"   before {b:10.3f}   after/before {median(values) / b:.2f}"
        print(line)

    workdir = tempfile.mkdtemp(prefix="snmp-codec-bench.")
    devsim, port = start_devsim(devsim_bin, workdir, args.rows)
    try:
        for v3 in (False, True):
            results = {}
            for _ in range(args.runs):
                results.setdefault("snmpbulkwalk", []).append(bulkwalk(port, v3))
                for k, b in binaries.items():
                    results.setdefault(f"engine ({k})", []).append(engine_walk(b, port, v3))
            print(f"\nwalk of ifTable + ifXTable, {args.rows} rows, max-repetitions 25, "
                  f"{'v3 authPriv SHA-256/AES-128' if v3 else 'v2c'}: CPU ms per 100k varbinds")
            per100k = {}
            for client, runs in results.items():
                vb = runs[-1]["varbinds"]
                proc = median([r["process"] for r in runs]) * 1e8 / vb if vb else 0
                walk = median([r.get("walk", 0) for r in runs]) * 1e8 / vb if vb else 0
                user = median([r.get("user", 0) for r in runs]) * 1e8 / vb if vb else 0
                per100k[client] = (proc, walk)
                extra = f"   walk alone {walk:8.2f} (user space {user:6.2f})" if "walk" in runs[-1] else ""
                print(f"  {client:<18} {vb:7d} varbinds   process {proc:8.2f}{extra}")
            bulk = per100k["snmpbulkwalk"][0]
            for k in binaries:
                proc, walk = per100k[f"engine ({k})"]
                if bulk:
                    print(f"  engine ({k}) / snmpbulkwalk: process {proc / bulk:.2f}, walk alone {walk / bulk:.2f}")
    finally:
        devsim.terminate()
        devsim.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
