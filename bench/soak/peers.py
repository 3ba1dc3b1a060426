"""The processes and sockets the soak talks to, each started here and stopped
by its pid: backend-sim (with its control API), snmpd (v2c and SNMPv3),
snmpsimd serving a generated device whose data the soak can change, and a
switchable UDP relay in front of snmpd that can go silent or answer garbage.
"""
import json
import os
import pwd
import grp
import random
import selectors
import shutil
import signal
import socket
import sys
import subprocess
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402


def free_port(kind):
    return benchlib.free_tcp_port() if kind == "tcp" else benchlib.free_port()


def stop(proc, grace=20):
    """SIGTERM, then SIGKILL after `grace` seconds; the exit status."""
    if proc is None or proc.poll() is not None:
        return None if proc is None else proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def wait_until(pred, timeout, what, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: the process ended at start-up")
        time.sleep(0.1)
    raise RuntimeError(f"{what}: not up after {timeout} s")


def snmp_answers(port, community, oid, v3=None):
    if v3:
        auth = ["-v3", "-l", "authPriv", "-u", v3["user"], "-a", "SHA-256", "-A", v3["auth"], "-x", "AES",
                "-X", v3["priv"]]
    else:
        auth = ["-v2c", "-c", community]
    r = subprocess.run(["snmpget", *auth, "-r", "0", "-t", "1", "-M", "/nonexistent", f"127.0.0.1:{port}", oid],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


class BackendSim:
    """backend-sim on a fixed port; Down() and Up() stop and restart it there,
    restoring the served document and the JWT (an outage, not a revocation)."""

    def __init__(self, binary, work, identity):
        self.binary, self.work, self.identity = binary, work, identity
        self.port = free_port("tcp")
        self.records = os.path.join(work, "records.jsonl")
        self.proc = None
        self.document = None
        self.jwts = []  # every JWT handed out during the run (for the secret scan)
        self.exits = []

    def Up(self):
        out = open(os.path.join(self.work, "backend-sim.out"), "a")
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port), "--identity-file", self.identity,
                                      "--records-file", self.records], stdout=out, stderr=subprocess.STDOUT)
        wait_until(self._answers, 20, "backend-sim", self.proc)
        if self.document is not None:
            self.call("POST", "/sim/config", self.document)
        if self.jwts:
            self.call("POST", "/sim/jwt", {"jwt": self.jwts[-1]})
        else:
            self.jwts.append(self.call("GET", "/sim/jwt")["jwt"])

    def Down(self):
        self.exits.append(stop(self.proc))
        self.proc = None

    def _answers(self):
        try:
            self.call("GET", "/sim/stats")
            return True
        except OSError:
            return False

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def serve(self, document):
        self.document = document
        self.call("POST", "/sim/config", document)

    def fault(self, endpoint, steps, hold=False):
        self.call("POST", "/sim/faults", {"endpoint": endpoint, "steps": steps, "hold": hold})

    def clear(self, endpoint):
        self.call("DELETE", f"/sim/faults?endpoint={endpoint}")

    def rotate_jwt(self, handout=True):
        self.call("POST", "/sim/jwt", {"handout": handout, "jwt": ""})
        self.jwts.append(self.call("GET", "/sim/jwt")["jwt"])

    def handout(self, on):
        self.call("POST", "/sim/jwt", {"handout": on})


class Snmpd:
    """net-snmp's snmpd with a v2c community and one SHA-256/AES user. Its
    persistent directory survives Restart(), so each restart raises the
    engine's boot count, as a rebooted device does."""

    def __init__(self, work, community, v3):
        self.work = os.path.join(work, "snmpd")
        os.makedirs(os.path.join(self.work, "persist"), exist_ok=True)
        self.port = free_port("udp")
        self.community, self.v3 = community, v3
        conf = os.path.join(self.work, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"[snmp] persistentDir {self.work}/persist\nagentaddress udp:127.0.0.1:{self.port}\n"
                    f"rocommunity {community} 127.0.0.1\n"
                    f"createUser {v3['user']} SHA-256 \"{v3['auth']}\" AES \"{v3['priv']}\"\nrouser {v3['user']} priv\n")
        os.chmod(conf, 0o600)
        self.conf = conf
        self.proc = None

    def Up(self):
        self.proc = subprocess.Popen(["snmpd", "-f", "-C", "-c", self.conf, "-Lf", os.path.join(self.work, "snmpd.log"),
                                      "-M", "/nonexistent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: snmp_answers(self.port, None, "1.3.6.1.2.1.1.5.0", self.v3), 30, "snmpd", self.proc)

    def Restart(self):
        stop(self.proc)
        self.Up()

    def Down(self):
        stop(self.proc)
        self.proc = None


def device_records(interfaces, generation):
    """An .snmprec of a small switch: system group and `interfaces` ports with
    counters that start from a value set by `generation` (a new generation
    after a "reboot" starts lower, so the counters look reset)."""
    base = 1000 if generation % 2 else 5_000_000
    lines = ["1.3.6.1.2.1.1.1.0|4|soak switch generation %d" % generation,
             "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.9.1.516",
             "1.3.6.1.2.1.1.3.0|67|%d" % (100 * generation + 5),
             "1.3.6.1.2.1.1.5.0|4|soak-switch"]
    rows = []
    for i in range(1, interfaces + 1):
        rows += [(f"1.3.6.1.2.1.2.2.1.1.{i}", f"2|{i}"), (f"1.3.6.1.2.1.2.2.1.2.{i}", f"4|port{i}"),
                 (f"1.3.6.1.2.1.2.2.1.3.{i}", "2|6"), (f"1.3.6.1.2.1.2.2.1.5.{i}", "66|1000000000"),
                 (f"1.3.6.1.2.1.2.2.1.7.{i}", "2|1"), (f"1.3.6.1.2.1.2.2.1.8.{i}", "2|1"),
                 (f"1.3.6.1.2.1.2.2.1.10.{i}", f"65|{base + i * 17}"),
                 (f"1.3.6.1.2.1.2.2.1.16.{i}", f"65|{base + i * 23}"),
                 (f"1.3.6.1.2.1.31.1.1.1.1.{i}", f"4|p{i}"),
                 (f"1.3.6.1.2.1.31.1.1.1.6.{i}", f"70|{base * 1000 + i * 17}"),
                 (f"1.3.6.1.2.1.31.1.1.1.10.{i}", f"70|{base * 1000 + i * 23}"),
                 (f"1.3.6.1.2.1.31.1.1.1.15.{i}", "66|1000")]

    def key(oid):
        return [int(x) for x in oid.split(".")]

    lines += [f"{o}|{v}" for o, v in sorted(rows, key=lambda r: key(r[0]))]
    lines.sort(key=lambda line: key(line.split("|")[0]))
    return "\n".join(lines) + "\n"


class Snmpsim:
    """snmpsimd serving one generated device under `community`; Change()
    writes the next generation (more interfaces, counters reset) and restarts
    it on the same port."""

    def __init__(self, work, community):
        self.work = os.path.join(work, "snmpsim")
        self.community = community
        self.port = free_port("udp")
        self.interfaces, self.generation = 4, 1
        self.proc = None

    def _write(self):
        data = os.path.join(self.work, "data")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(data)
        os.makedirs(os.path.join(self.work, "cache"))
        with open(os.path.join(data, self.community + ".snmprec"), "w") as f:
            f.write(device_records(self.interfaces, self.generation))

    def Up(self):
        self._write()
        argv = ["snmpsimd", f"--data-dir={self.work}/data", f"--cache-dir={self.work}/cache",
                "--logging-method=null", f"--agent-udpv4-endpoint=127.0.0.1:{self.port}"]
        if os.geteuid() == 0:  # snmpsimd drops root for nobody, who must own its cache
            uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
            for root, dirs, files in os.walk(self.work):
                for n in dirs + files:
                    os.chown(os.path.join(root, n), uid, gid)
            os.chown(self.work, uid, gid)
            argv += ["--process-user=nobody", "--process-group=nogroup"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: snmp_answers(self.port, self.community, "1.3.6.1.2.1.1.5.0"), 120, "snmpsimd", self.proc)

    def Change(self):
        stop(self.proc)
        self.interfaces += 2
        self.generation += 1
        self.Up()

    def Down(self):
        stop(self.proc)
        self.proc = None


class Relay:
    """A UDP relay on its own port in front of `upstream`: "pass" forwards
    both ways, "silent" drops every request, "garbage" answers each request
    with random bytes. Runs on a thread of the soak itself. Each client
    address (an agent session's port) gets its own upstream socket, closed
    once it has been idle for IDLE_S: a soak sees thousands of sessions.
    `error` holds what stopped the thread early, if anything did."""

    IDLE_S = 10

    def __init__(self, upstream):
        self.upstream = upstream
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.mode = "pass"
        self.counts = {"pass": 0, "silent": 0, "garbage": 0}
        self.error = None
        self._clients = {}  # client address -> [its upstream socket, last use]
        self._sel = selectors.DefaultSelector()  # no descriptor limit, unlike select()
        self._sel.register(self.sock, selectors.EVENT_READ, None)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._serve()
        except Exception as e:  # noqa: BLE001 - reported by the checks
            self.error = f"{type(e).__name__}: {e}"
            print(f"soak: the relay stopped: {self.error}", file=sys.stderr, flush=True)

    def _serve(self):
        rng = random.Random(18)
        while not self._stop:
            for key, _ in self._sel.select(0.2):
                s, client = key.fileobj, key.data
                data, addr = s.recvfrom(65535)
                if client is not None:
                    self._clients[client][1] = time.monotonic()
                    self.sock.sendto(data, client)
                    continue
                mode = self.mode
                self.counts[mode] += 1
                if mode == "pass":
                    self._upstream_for(addr).sendto(data, ("127.0.0.1", self.upstream))
                elif mode == "garbage":
                    self.sock.sendto(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 200))), addr)
            self._close_idle()

    def _upstream_for(self, addr):
        entry = self._clients.get(addr)
        if entry is None:
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._sel.register(up, selectors.EVENT_READ, addr)
            entry = self._clients[addr] = [up, 0.0]
        entry[1] = time.monotonic()
        return entry[0]

    def _close_idle(self):
        now = time.monotonic()
        for addr in [a for a, (_, used) in self._clients.items() if now - used > self.IDLE_S]:
            up, _ = self._clients.pop(addr)
            self._sel.unregister(up)
            up.close()

    def Close(self):
        self._stop = True
        self._thread.join()
        for up, _ in self._clients.values():
            up.close()
        self._sel.close()
        self.sock.close()

