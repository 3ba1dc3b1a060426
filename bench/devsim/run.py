#!/usr/bin/env python3
"""devsim beside snmpd and snmpsim on the same walk, then devsim alone under load and at scale.

1. snmpd starts on loopback with a private configuration; one snmpq walk of its tree becomes the
   recording (.snmprec) that snmpsim and devsim then serve, so all three answer the same walk.
2. snmpbulkwalk -Cr25 and snmpq walk -Cr25 walk each responder --runs times. Printed per
   responder and client: varbinds per walk, medians of wall time and varbinds per second, and
   the responder's CPU seconds per 100,000 varbinds (user+system from /proc).
3. devsim with 1, 2, 4 and 8 concurrent snmpq walks (each to its own device address): total
   varbinds per second and varbinds per devsim CPU-second (the per-core figure).
4. devsim's resident memory with 1,000 and 10,000 devices on the recording, once listening and
   after a GET to every device.

Usage: bench/devsim/run.py [--build DIR] [--snmpq PATH] [--runs N] [--threads N]
The build directory (default build/release) must hold tools/devsim/devsim and, unless --snmpq
names another, tools/snmpq/snmpq.
Needs python3's standard library and the peer programs (snmpd, snmpsimd, snmpbulkwalk).
"""

import grp
import json
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

COMMUNITY = "benchsim"
HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, os.path.join(HERE, "..", "common"))
from benchlib import bench_args, free_port, proc_cpu, succeeds_within  # noqa: E402

# snmpq's type names and the snmprec tags they become.
TAGS = {"Integer": "2", "OctetString": "4", "Null": "5", "ObjectIdentifier": "6", "IpAddress": "64",
        "Counter32": "65", "Gauge32": "66", "TimeTicks": "67", "Opaque": "68", "Counter64": "70"}


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def snmprec_line(line):
    """One snmpq output line as a .snmprec record (None for exceptions)."""
    oid, rest = line.split(" ", 1)
    typ, _, value = rest.partition(" ")
    tag = TAGS.get(typ)
    if tag is None:
        return None
    if typ in ("OctetString", "Opaque"):
        if value.startswith("0x"):
            return f"{oid[1:]}|{tag}x|{value[2:]}"
        text = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        return f"{oid[1:]}|{tag}x|{text.encode().hex()}"
    return f"{oid[1:]}|{tag}|{value}"


def walkers(snmpq, target):
    return {
        "snmpbulkwalk": ["snmpbulkwalk", "-v2c", "-c", COMMUNITY, "-On", "-Ox", "-Cr25", target, ".1.3.6"],
        "snmpq walk": [snmpq, "walk", "-v", "2c", "-c", COMMUNITY, "-Cr25", target, ".1.3.6"],
    }


def count_varbinds(out):
    return sum(1 for line in out.splitlines() if line.startswith("."))


def measure(pid, argv, runs):
    walls, cpus, count = [], [], 0
    for _ in range(runs):
        cpu0, t0 = proc_cpu(pid), time.monotonic()
        out = subprocess.run(argv, capture_output=True, text=True, errors="replace").stdout
        walls.append(time.monotonic() - t0)
        cpus.append(proc_cpu(pid) - cpu0)
        count = count_varbinds(out)
    wall = statistics.median(walls)
    cpu = statistics.median(cpus)
    return count, wall, count / wall if wall else 0, cpu * 100000 / count if count else 0


class Devsim:
    def __init__(self, binary, workdir, recording, count, threads, first="127.9.0.1"):
        self.workdir = workdir
        cfg = os.path.join(workdir, f"devsim-{count}.json")
        ready = os.path.join(workdir, f"ready-{count}.json")
        with open(cfg, "w") as f:
            json.dump({"port": 0, "groups": [{"name": "bench", "recording": recording, "count": count,
                                              "firstAddress": first, "community": COMMUNITY}]}, f)
        self.log = open(os.path.join(workdir, f"devsim-{count}.log"), "w")
        self.proc = subprocess.Popen([binary, "--config", cfg, "--threads", str(threads), "--ready-file", ready],
                                     stdout=self.log, stderr=self.log)
        until = time.monotonic() + 120
        while not os.path.exists(ready):
            if time.monotonic() > until or self.proc.poll() is not None:
                raise RuntimeError("devsim did not come up; see " + self.log.name)
            time.sleep(0.05)
        with open(ready) as f:
            self.port = json.load(f)["port"]
        self.first = first

    def address(self, i):
        a, b, c, d = (int(x) for x in self.first.split("."))
        n = (a << 24 | b << 16 | c << 8 | d) + i
        return f"{n >> 24}.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def start_snmpd(workdir):
    snmpd = shutil.which("snmpd") or "/usr/sbin/snmpd"
    port = free_port()
    os.makedirs(os.path.join(workdir, "persist"))
    conf = os.path.join(workdir, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"[snmp] persistentDir {workdir}/persist\nagentaddress udp:127.0.0.1:{port}\n"
                f"rocommunity {COMMUNITY} 127.0.0.1\n")
    log = open(os.path.join(workdir, "snmpd.log"), "w")
    proc = subprocess.Popen([snmpd, "-C", "-c", conf, "-f", "-Lo", "-M", "/nonexistent",
                             "-p", os.path.join(workdir, "snmpd.pid")], stdout=log, stderr=log)
    return proc, port


def start_snmpsim(workdir, recording):
    snmpsimd = shutil.which("snmpsimd")
    if not snmpsimd:
        return None, 0
    data, cache = os.path.join(workdir, "simdata"), os.path.join(workdir, "simcache")
    os.makedirs(data)
    os.makedirs(cache)
    shutil.copy(recording, os.path.join(data, COMMUNITY + ".snmprec"))
    port = free_port()
    argv = [snmpsimd, f"--data-dir={data}", f"--cache-dir={cache}", "--max-varbinds=4096",
            "--logging-method=null", f"--agent-udpv4-endpoint=127.0.0.1:{port}"]
    if os.geteuid() == 0:
        uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        for p in (data, cache, os.path.join(data, COMMUNITY + ".snmprec")):
            os.chown(p, uid, gid)
        argv += ["--process-user=nobody", "--process-group=nogroup"]
    log = open(os.path.join(workdir, "snmpsimd.log"), "w")
    return subprocess.Popen(argv, stdout=log, stderr=log), port


def compare(args, snmpq, devsim_bin, workdir):
    snmpd, snmpd_port = start_snmpd(workdir)
    procs = [snmpd]
    try:
        target = f"127.0.0.1:{snmpd_port}"
        if not succeeds_within([snmpq, "get", "-c", COMMUNITY, "-t", "1", "-r", "0", target, "1.3.6.1.2.1.1.5.0"], 60):
            sys.exit("snmpd did not answer; see " + os.path.join(workdir, "snmpd.log"))
        out = subprocess.run([snmpq, "walk", "-c", COMMUNITY, "-Cr25", target, ".1.3.6"],
                             capture_output=True, text=True, errors="replace").stdout
        recording = os.path.join(workdir, "walk.snmprec")
        lines = [r for r in (snmprec_line(l) for l in out.splitlines() if l.startswith(".")) if r]
        with open(recording, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"recording: {len(lines)} records from snmpd's tree")
        sim, sim_port = start_snmpsim(workdir, recording)
        responders = [("snmpd", snmpd.pid, target)]
        if sim:
            procs.append(sim)
            sim_target = f"127.0.0.1:{sim_port}"
            if succeeds_within([snmpq, "get", "-c", COMMUNITY, "-t", "2", "-r", "0", sim_target,
                                lines[0].split("|")[0]], 180):
                responders.append(("snmpsim", sim.pid, sim_target))
            else:
                print("snmpsim did not answer; left out")
        else:
            print("snmpsimd is not installed; left out")
        dev = Devsim(devsim_bin, workdir, recording, 10, args.threads)
        responders.append(("devsim", dev.proc.pid, f"{dev.address(3)}:{dev.port}"))
        print(f"\n{'responder':10} {'client':14} {'varbinds':>9} {'wall s':>8} {'varbinds/s':>11} "
              f"{'CPU s/100k':>11}   (medians of {args.runs} runs)")
        try:
            for name, pid, tgt in responders:
                for client, argv in walkers(snmpq, tgt).items():
                    n, wall, rate, cpu = measure(pid, argv, args.runs)
                    print(f"{name:10} {client:14} {n:9d} {wall:8.3f} {rate:11.0f} {cpu:11.3f}")
        except BaseException:
            dev.stop()
            raise
        return dev, recording
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def concurrent(args, snmpq, dev):
    print(f"\ndevsim under concurrent snmpq walks ({args.threads} worker threads)")
    print(f"{'clients':>7} {'varbinds':>9} {'wall s':>8} {'varbinds/s':>11} {'varbinds/CPU-s':>15}")
    for clients in (1, 2, 4, 8):
        rounds = 3
        cpu0, t0 = proc_cpu(dev.proc.pid), time.monotonic()
        total = 0
        for _ in range(rounds):
            ps = [subprocess.Popen(walkers(snmpq, f"{dev.address(i)}:{dev.port}")["snmpq walk"],
                                   stdout=subprocess.PIPE, text=True, errors="replace") for i in range(clients)]
            for p in ps:
                total += count_varbinds(p.communicate()[0])
        wall, cpu = time.monotonic() - t0, proc_cpu(dev.proc.pid) - cpu0
        print(f"{clients:7d} {total:9d} {wall:8.3f} {total / wall:11.0f} {total / cpu if cpu else 0:15.0f}")


def memory(args, devsim_bin, workdir, recording):
    print("\ndevsim resident memory")
    print(f"{'devices':>8} {'listening MB':>13} {'after GETs MB':>14} {'KB/device':>10}")
    for count in (1000, 10000):
        dev = Devsim(devsim_bin, workdir, recording, count, args.threads, first="127.10.0.1")
        try:
            idle = proc_rss_kb(dev.proc.pid)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(2)
                # A GET of sysName.0 in the community, built by hand to keep this script dependency-free.
                oid = bytes([0x06, 0x08, 0x2b, 6, 1, 2, 1, 1, 5, 0])
                vb = bytes([0x30, len(oid) + 2]) + oid + b"\x05\x00"
                vbl = bytes([0x30, len(vb)]) + vb
                pdu_body = b"\x02\x01\x01\x02\x01\x00\x02\x01\x00" + vbl
                pdu = bytes([0xa0, len(pdu_body)]) + pdu_body
                comm = COMMUNITY.encode()
                body = b"\x02\x01\x01" + bytes([0x04, len(comm)]) + comm + pdu
                msg = bytes([0x30, len(body)]) + body
                for i in range(count):
                    s.sendto(msg, (dev.address(i), dev.port))
                    s.recvfrom(65535)
            busy = proc_rss_kb(dev.proc.pid)
            print(f"{count:8d} {idle / 1024:13.1f} {busy / 1024:14.1f} {busy / count:10.2f}")
        finally:
            dev.stop()


def main():
    ap = bench_args(__doc__)
    ap.add_argument("--snmpq", help="the snmpq client (default: the build directory's)")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    snmpq = args.snmpq or os.path.join(args.build, "tools", "snmpq", "snmpq")
    devsim_bin = os.path.join(args.build, "tools", "devsim", "devsim")
    for p in (snmpq, devsim_bin):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: build the devsim and snmpq targets first")
    workdir = tempfile.mkdtemp(prefix="devsim-bench.")
    os.chmod(workdir, 0o755)
    try:
        dev, recording = compare(args, snmpq, devsim_bin, workdir)
        try:
            concurrent(args, snmpq, dev)
        finally:
            dev.stop()
        memory(args, devsim_bin, workdir, recording)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
