#!/usr/bin/env python3
"""Walk-speed benchmark of snmpq against net-snmp's snmpbulkwalk and prometheus-snmp-exporter.

Every tool walks the same 10,000-row ifTable + ifXTable (41 columns) with max-repetitions 25:

  snmpbulkwalk      one walk of ifTable, then one of ifXTable (two processes under one sh)
  snmpq walk        the same two subtree walks in one process
  snmpq columns     one multi-column walk of the 41 columns
  snmpq columns/1   the 41 columns walked one at a time (--per-pdu 1), for the request count
  snmp_exporter     one scrape of a module that walks both tables (a long-running server)

on two responders: snmpsim serving a generated .snmprec file, and -- when the script may create
network namespaces (root) -- snmpd inside a namespace holding 10,000 dummy interfaces (removed
afterwards). Each is measured with SNMPv2c and SNMPv3 authPriv (SHA-256, AES-128).

Figures are medians over --runs runs: wall time, client CPU time (user+system of the client
processes, or of the exporter during the scrape), peak resident memory, requests sent (counted
once per tool by a UDP relay in front of the responder, outside the timed runs) and the
responder's CPU time divided by the wall time. Ratios against the targets follow each table.

Usage: bench/snmp_walk/run.py [--snmpq PATH] [--runs N] [--rows N] [--skip-snmpsim] [--skip-snmpd]
Needs only python3's standard library and the peer programs.
"""

import argparse
import json
import os
import pwd
import grp
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
import benchlib  # noqa: E402

IF, IFX, IF_COLUMNS, IFX_COLUMNS = benchlib.IF, benchlib.IFX, benchlib.IF_COLUMNS, benchlib.IFX_COLUMNS
COLUMNS = [f"{IF}.{c}" for c in IF_COLUMNS] + [f"{IFX}.{c}" for c in IFX_COLUMNS]
COMMUNITY = "benchwalk"
V3_USER, V3_AUTH, V3_PRIV = "benchv3", "bench-auth-phrase", "bench-priv-phrase"
NETNS = "ia_snmp_walk_bench"

def write_snmprec(path, rows):
    with open(path, "w") as f:
        for line in benchlib.if_mib_lines(rows):
            f.write(line + "\n")


free_port, free_tcp_port, proc_cpu = benchlib.free_port, benchlib.free_tcp_port, benchlib.proc_cpu


def proc_hwm_kb(pid):
    return max(benchlib.proc_status(pid, "VmHWM"), 0)


class Relay:
    """Counts the datagrams a client sends while forwarding both ways to the responder."""

    def __init__(self, target_port):
        self.port = free_port()
        self.target = ("127.0.0.1", target_port)
        self.requests = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        front.bind(("127.0.0.1", self.port))
        back = {}  # client address -> socket to the responder
        owner = {}  # socket to the responder -> client address
        while not self._stop:
            socks = [front] + list(back.values())
            ready, _, _ = select.select(socks, [], [], 0.2)
            for s in ready:
                data, addr = s.recvfrom(65535)
                if s is front:
                    self.requests += 1
                    if addr not in back:
                        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        b.connect(self.target)
                        back[addr] = b
                        owner[b] = addr
                    back[addr].send(data)
                else:
                    front.sendto(data, owner[s])

    def take(self):
        n, self.requests = self.requests, 0
        return n

    def stop(self):
        self._stop = True
        self._thread.join()


def spawn_measured(argv, stderr_path):
    """Runs argv to completion; returns wall seconds, CPU seconds, peak RSS in KiB and exit status.

    The command runs under /usr/bin/time, a small process that forks it: a process started from
    this (much larger) Python process would inherit its memory high-water mark.
    """
    out = os.open(os.devnull, os.O_WRONLY)
    err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    rss_path = stderr_path + ".rss"
    wrapped = ["/usr/bin/time", "-f", "%M", "-o", rss_path] + argv
    t0 = time.monotonic()
    pid = os.posix_spawn(wrapped[0], wrapped, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, err, 2)])
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    os.close(out)
    os.close(err)
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    return wall, ru.ru_utime + ru.ru_stime, rss, os.waitstatus_to_exitcode(status)


class Tools:
    def __init__(self, snmpq):
        self.snmpq = snmpq
        self.bulkwalk = shutil.which("snmpbulkwalk")
        self.exporter = shutil.which("prometheus-snmp-exporter")
        self.sh = shutil.which("sh")

    def clients(self, port, v3, context=""):
        """name -> argv of every command-line client."""
        target = f"127.0.0.1:{port}"
        q_auth = (["-v", "3", "-l", "authPriv", "-u", V3_USER, "-a", "SHA256", "-A", V3_AUTH,
                   "-x", "AES128", "-X", V3_PRIV, "-n", context] if v3 else ["-c", COMMUNITY])
        b_auth = (f"-v3 -l authPriv -u {V3_USER} -a SHA-256 -A {V3_AUTH} -x AES -X {V3_PRIV} -n '{context}'"
                  if v3 else f"-v2c -c {COMMUNITY}")
        q = [self.snmpq]
        common = ["-Cr25", "-t", "5", "-r", "3", "--meta"] + q_auth + [target]
        out = {
            "snmpq walk": q + ["walk"] + common + [IF, IFX],
            "snmpq columns": q + ["columns"] + common + COLUMNS,
            "snmpq columns/1": q + ["columns", "--per-pdu", "1"] + common + COLUMNS,
        }
        if self.bulkwalk:
            bw = f"{self.bulkwalk} -On -Cr25 -t 5 -r 3 {b_auth} {target}"
            out["snmpbulkwalk"] = [self.sh, "-c", f"MIBS= {bw} {IF} && MIBS= {bw} {IFX}"]
        return out


class Exporter:
    """prometheus-snmp-exporter with one module for the bench table, in v2c and v3 forms."""

    def __init__(self, tools, workdir, context=""):
        self.proc = None
        if not tools.exporter:
            return
        self.port = free_tcp_port()
        conf = os.path.join(workdir, "snmp.yml")
        with open(conf, "w") as f:
            for name, auth in (("bench_v2c", {"community": COMMUNITY}),
                               ("bench_v3", {"username": V3_USER, "security_level": "authPriv",
                                             "password": V3_AUTH, "auth_protocol": "SHA256",
                                             "priv_protocol": "AES", "priv_password": V3_PRIV,
                                             "context_name": context or '""'})):
                f.write(f"{name}:\n  walk: [{IF}, {IFX}]\n  max_repetitions: 25\n  retries: 3\n"
                        f"  timeout: 5s\n  version: {3 if 'username' in auth else 2}\n  auth:\n")
                for k, v in auth.items():
                    f.write(f"    {k}: {v}\n")
                f.write("  metrics:\n")
                for oid in COLUMNS:
                    col = int(oid.rsplit(".", 1)[1])
                    table = "if" if oid.startswith(IF + ".") else "ifx"
                    if table == "if" and col == 22:
                        continue  # an OID value: walked, but not a metric type the exporter maps
                    kind = "DisplayString" if (table, col) in (("if", 2), ("ifx", 1), ("ifx", 18)) else (
                        "PhysAddress48" if (table, col) == ("if", 6) else "gauge")
                    f.write(f"  - name: {table}_{col}\n    oid: {oid}\n    type: {kind}\n"
                            f"    indexes:\n    - labelname: ifIndex\n      type: gauge\n")
        self.log = open(os.path.join(workdir, "exporter.log"), "w")
        self.proc = subprocess.Popen([tools.exporter, f"--config.file={conf}",
                                      f"--web.listen-address=127.0.0.1:{self.port}"],
                                     stdout=self.log, stderr=self.log)
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=1).read()
                return
            except OSError:
                time.sleep(0.1)

    def scrape(self, target_port, v3):
        """Wall seconds, exporter CPU seconds, exporter peak RSS in KiB, samples."""
        url = (f"http://127.0.0.1:{self.port}/snmp?target=127.0.0.1:{target_port}"
               f"&module={'bench_v3' if v3 else 'bench_v2c'}")
        cpu0 = proc_cpu(self.proc.pid)
        t0 = time.monotonic()
        try:
            body = urllib.request.urlopen(url, timeout=600).read().decode()
        except urllib.error.HTTPError as e:
            print(f"  snmp_exporter: {e}: {e.read().decode()[:300]}", file=sys.stderr)
            body = ""
        wall = time.monotonic() - t0
        cpu = proc_cpu(self.proc.pid) - cpu0
        samples = sum(1 for line in body.splitlines() if line and not line.startswith("#"))
        return wall, cpu, proc_hwm_kb(self.proc.pid), samples

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


def measure(responder_pid, port, tools, exporter, v3, runs, workdir, context=""):
    """Returns name -> dict of medians and the requests count."""
    relay = Relay(port)
    results = {}
    clients = tools.clients(port, v3, context)
    names = list(clients) + (["snmp_exporter"] if exporter.proc else [])
    for name in names:
        walls, cpus, rsss, rcpu = [], [], [], []
        meta = None
        for run in range(runs + 1):  # run 0 goes through the relay and only counts requests
            p = relay.port if run == 0 else port
            c0 = proc_cpu(responder_pid)
            if name == "snmp_exporter":
                wall, cpu, rss, samples = exporter.scrape(p, v3)
                status = 0 if samples > 0 else 1
            else:
                argv = tools.clients(p, v3, context)[name]
                errf = os.path.join(workdir, "client.err")
                wall, cpu, rss, status = spawn_measured(argv, errf)
                with open(errf) as f:
                    err = f.read()
                for line in err.splitlines():
                    if line.startswith("{"):
                        meta = json.loads(line)
            if status != 0:
                print(f"  {name}: exit status {status}; see {workdir}", file=sys.stderr)
            r_cpu = proc_cpu(responder_pid) - c0
            if run == 0:
                requests = relay.take()
                continue
            walls.append(wall)
            cpus.append(cpu)
            rsss.append(rss)
            rcpu.append(r_cpu / wall if wall > 0 else 0)
        results[name] = {"wall": statistics.median(walls), "cpu": statistics.median(cpus),
                         "rss_mb": statistics.median(rsss) / 1024, "requests": requests,
                         "responder": statistics.median(rcpu),
                         "varbinds": meta.get("varbinds") if meta else None}
    relay.stop()
    return results


def report(title, res):
    print(f"\n== {title}")
    print(f"{'tool':18} {'wall s':>8} {'CPU s':>8} {'peak MB':>8} {'requests':>9} {'responder CPU/wall':>19}")
    for name, r in res.items():
        print(f"{name:18} {r['wall']:8.3f} {r['cpu']:8.3f} {r['rss_mb']:8.1f} {r['requests']:9d} "
              f"{r['responder']:19.2f}")


def ratios(title, res, snmpd):
    def ratio(a, b, key):
        return res[a][key] / res[b][key] if a in res and b in res and res[b][key] else float("nan")
    print(f"-- {title}: targets")
    for q in ("snmpq walk", "snmpq columns"):
        print(f"  {q} CPU / snmpbulkwalk CPU   = {ratio(q, 'snmpbulkwalk', 'cpu'):.3f}  (target <= 0.5)")
        print(f"  {q} CPU / snmp_exporter CPU  = {ratio(q, 'snmp_exporter', 'cpu'):.3f}  (target <= 0.1)")
        if snmpd:
            print(f"  {q} wall / snmpbulkwalk wall = {ratio(q, 'snmpbulkwalk', 'wall'):.3f}  (target <= 0.8)")
        print(f"  {q} peak memory              = {res[q]['rss_mb']:.1f} MB  (target < 20)")
    print(f"  requests one-at-a-time / columns  = {ratio('snmpq columns/1', 'snmpq columns', 'requests'):.1f}"
          "  (target >= 10)")


def v3_ratio(v2, v3):
    for q in ("snmpq walk", "snmpq columns"):
        if q in v2 and q in v3:
            print(f"  {q} CPU v3 authPriv / v2c = {v3[q]['cpu'] / v2[q]['cpu']:.2f}  (target <= 1.5)")


def wait_answer(port, tools, v3=False, seconds=600):
    argv = tools.clients(port, v3)["snmpq walk"][:]
    argv = [tools.snmpq, "get", "-t", "1", "-r", "0"] + argv[argv.index("--meta") + 1:-2] + [IF + ".1.1"]
    return benchlib.succeeds_within(argv, seconds, step=0.5)


def bench_snmpsim(args, tools, workdir):
    snmpsimd = shutil.which("snmpsimd")
    if not snmpsimd:
        print("snmpsim: snmpsimd is not installed; skipped")
        return
    data = os.path.join(workdir, "data")
    cache = os.path.join(workdir, "cache")
    os.makedirs(data)
    os.makedirs(cache)
    write_snmprec(os.path.join(data, COMMUNITY + ".snmprec"), args.rows)
    port = free_port()
    argv = [snmpsimd, f"--data-dir={data}", f"--cache-dir={cache}", "--max-varbinds=4096",
            "--logging-method=null", f"--agent-udpv4-endpoint=127.0.0.1:{port}",
            f"--v3-user={V3_USER}", f"--v3-auth-key={V3_AUTH}", "--v3-auth-proto=SHA256",
            f"--v3-priv-key={V3_PRIV}", "--v3-priv-proto=AES128"]
    if os.geteuid() == 0:
        uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        for root, dirs, files in os.walk(workdir):
            for n in dirs + files:
                os.chown(os.path.join(root, n), uid, gid)
        os.chown(workdir, uid, gid)
        argv += ["--process-user=nobody", "--process-group=nogroup"]
    log = open(os.path.join(workdir, "snmpsimd.log"), "w")
    sim = subprocess.Popen(argv, stdout=log, stderr=log)
    try:
        if not wait_answer(port, tools):
            print("snmpsim: did not answer; skipped")
            return
        # snmpsim picks the data file by the SNMPv3 context name.
        exporter = Exporter(tools, workdir, COMMUNITY)
        try:
            v2 = measure(sim.pid, port, tools, exporter, False, args.runs, workdir)
            report(f"snmpsim, SNMPv2c, {args.rows} rows x {len(COLUMNS)} columns", v2)
            ratios("snmpsim v2c", v2, False)
            v3 = measure(sim.pid, port, tools, exporter, True, args.runs, workdir, COMMUNITY)
            report(f"snmpsim, SNMPv3 authPriv SHA-256/AES-128, {args.rows} rows", v3)
            ratios("snmpsim v3", v3, False)
            v3_ratio(v2, v3)
        finally:
            exporter.stop()
    finally:
        sim.terminate()
        sim.wait()


def bench_snmpd_inside(args, tools, workdir):
    """Runs inside the namespace: snmpd on its loopback, then the measurements."""
    snmpd = shutil.which("snmpd") or "/usr/sbin/snmpd"
    port = free_port()
    persist = os.path.join(workdir, "persist")
    os.makedirs(persist, exist_ok=True)
    conf = os.path.join(workdir, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"[snmp] persistentDir {persist}\nagentaddress udp:127.0.0.1:{port}\n"
                f"rocommunity {COMMUNITY} 127.0.0.1\n"
                # Let whole GETBULK answers through (snmpd cuts them to 100 varbinds by default),
                # as snmpsim's --max-varbinds 4096 does.
                "maxGetbulkRepeats 1000\nmaxGetbulkResponses 4096\n"
                f"createUser {V3_USER} SHA-256 {V3_AUTH} AES {V3_PRIV}\nrouser {V3_USER} priv\n")
    log = open(os.path.join(workdir, "snmpd.log"), "w")
    agent = subprocess.Popen([snmpd, "-C", "-c", conf, "-f", "-Lo", "-M", "/nonexistent",
                              "-p", os.path.join(workdir, "snmpd.pid")], stdout=log, stderr=log,
                             env=dict(os.environ, MIBS=""))
    try:
        if not wait_answer(port, tools, seconds=120):
            print("snmpd: did not answer; skipped")
            return
        # The first walk fills snmpd's interface caches; keep it out of the figures.
        spawn_measured(tools.clients(port, False)["snmpq columns"], os.devnull)
        exporter = Exporter(tools, workdir)
        try:
            v2 = measure(agent.pid, port, tools, exporter, False, args.runs, workdir)
            report(f"snmpd in a namespace with {args.rows} dummy interfaces, SNMPv2c", v2)
            ratios("snmpd v2c", v2, True)
            v3 = measure(agent.pid, port, tools, exporter, True, args.runs, workdir)
            report(f"snmpd in a namespace with {args.rows} dummy interfaces, SNMPv3 authPriv", v3)
            ratios("snmpd v3", v3, True)
            v3_ratio(v2, v3)
        finally:
            exporter.stop()
    finally:
        agent.terminate()
        agent.wait()


def bench_snmpd(args, tools, workdir):
    ip = shutil.which("ip")
    if os.geteuid() != 0 or not ip:
        print("snmpd: creating a network namespace needs root and iproute2; skipped")
        return
    subprocess.run([ip, "netns", "del", NETNS], stderr=subprocess.DEVNULL)
    subprocess.run([ip, "netns", "add", NETNS], check=True)
    try:
        # Dummy interfaces where the kernel has them, otherwise ifb ones (equally inert).
        for kind in ("dummy", "ifb"):
            batch = "".join(f"link add d{i} type {kind}\n" for i in range(args.rows - 1)) + "link set lo up\n"
            done = subprocess.run([ip, "-n", NETNS, "-force", "-batch", "-"], input=batch.encode(),
                                  stderr=subprocess.PIPE)
            if done.returncode == 0:
                break
            subprocess.run([ip, "netns", "del", NETNS])
            subprocess.run([ip, "netns", "add", NETNS], check=True)
        else:
            print("snmpd: could not create interfaces in the namespace; skipped")
            return
        print(f"\nnamespace {NETNS}: {args.rows - 1} {kind} interfaces and lo")
        me = [sys.executable, os.path.abspath(__file__), "--inside-netns", "--snmpq", tools.snmpq,
              "--runs", str(args.runs), "--rows", str(args.rows), "--workdir", workdir]
        subprocess.run([ip, "netns", "exec", NETNS] + me, check=False)
    finally:
        subprocess.run([ip, "netns", "del", NETNS])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--snmpq", default=os.path.join(here, "../../build/release/tools/snmpq/snmpq"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--skip-snmpsim", action="store_true")
    ap.add_argument("--skip-snmpd", action="store_true")
    ap.add_argument("--inside-netns", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.snmpq = os.path.abspath(args.snmpq)
    if not os.access(args.snmpq, os.X_OK):
        sys.exit(f"snmpq not found at {args.snmpq}; build it (cmake --preset release) or pass --snmpq")
    tools = Tools(args.snmpq)
    if args.inside_netns:
        bench_snmpd_inside(args, tools, args.workdir)
        return
    print(f"snmpq: {args.snmpq}\nsnmpbulkwalk: {tools.bulkwalk}\nsnmp_exporter: {tools.exporter}\n"
          f"runs: {args.runs} (medians), rows: {args.rows}, columns: {len(COLUMNS)}, max-repetitions 25")
    with tempfile.TemporaryDirectory(prefix="snmp_walk_bench.") as tmp:
        os.chmod(tmp, 0o755)
        if not args.skip_snmpsim:
            os.makedirs(os.path.join(tmp, "sim"))
            bench_snmpsim(args, tools, os.path.join(tmp, "sim"))
        if not args.skip_snmpd:
            os.makedirs(os.path.join(tmp, "snmpd"))
            bench_snmpd(args, tools, os.path.join(tmp, "snmpd"))


if __name__ == "__main__":
    main()
