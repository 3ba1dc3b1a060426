#!/usr/bin/env python3
"""An accelerated endurance run of the agent with backend, device and
configuration faults.

  bench/soak/soak.py --build build/release [--minutes 60] [--work DIR]   # the long run
  bench/soak/soak.py --short --build build/asan-ubsan                    # a few minutes (ctest "soak")

Starts backend-sim, snmpd (v2c and SNMPv3), snmpsimd with a generated device,
a UDP relay in front of snmpd that can go silent or answer garbage, and the
agent with a 1 s scheduler tick and cadences of 1 to 10 s, so that an hour
covers about sixty hours of cycles. The fault schedule (schedule.py) repeats
a round of 503 storms, time-outs, truncated and non-JSON answers on every
backend endpoint, JWT rotation and revocation, devices that go silent, answer
garbage, gain interfaces and reset their counters or reboot with a new engine
boot count, a new configuration document (fetched, or loaded with set_config
from a file), and a stop of the agent's process for a few seconds; between two
rounds backend-sim is down (ten minutes in the long run). Four RPC clients
read the agent at once every few seconds. tcmalloc's thread caches are capped
at 4 MiB in total (TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES, unless set), so that
they fill during the warm-up and the memory slopes after it are the program's.

At the end every result still in flight is settled by a last, empty task
list; the checks (checks.py) then compare resident memory, heap, descriptors
(those of the backend client's connection pool apart from all others),
threads, tick lag, results and configuration versions, and look for secrets in
every log. With --allocator-figures (tcmalloc builds) the agent also records
tcmalloc's caches and page heap, and the summary splits the caches by part. Prints a summary and the per-task table, writes samples.json,
summary.json and soak.png into the work directory (removed after a passing
run when --work was not given), and exits 1 when a check failed (77 when a
responder program is missing).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import checks  # noqa: E402
import documents  # noqa: E402
import peers  # noqa: E402
import schedule  # noqa: E402
from agent import Agent, Sampler  # noqa: E402

SECRETS = {"agent_token": "soak-agent-token-5f1c9a", "community": "soak-community-7d2e",
           "sim_community": "soak-sim-community-41b8"}
V3 = {"user": "soak-v3", "auth": "soak-auth-passphrase-93aa", "priv": "soak-priv-passphrase-c04f"}
THREAD_CACHE_ENV, THREAD_CACHE_BYTES = "TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES", 4 << 20
MiB = 1 << 20
# Backend requests that can run at once: one each from the configuration
# poller, the publisher and the event reporter, and up to four stats pushes
# (one starts every 30 s and lasts up to three 30 s attempts 1 s and 2 s apart).
POOL_TRANSFERS = 7


class Soak:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.u = 1 if args.short else 4
        self.pause_sec = 3 if args.short else 10
        self.events = []    # (t, what) as run
        self.versions = []  # {"t", "version", "taskIds", "how"}
        self.pauses = []    # (start, end) in sampler time
        self.outages = []   # (start, end) of backend-sim's outages
        self.warmup_end = 15 if args.short else 60
        # Bounds after warm-up (checks.resource_checks). The short run under
        # the sanitizers is too short, and their allocator's caches too large,
        # for a slope of memory to mean much (LeakSanitizer at exit is its
        # leak check): there the memory bounds only catch a runaway.
        #
        # The live heap (bytes the program holds) is the leak figure and keeps
        # a strict slope. What tcmalloc keeps for reuse fills towards limits of
        # its own: the thread caches towards THREAD_CACHE_BYTES, and the
        # transfer cache, where idle side-job workers hand their thread caches
        # back, towards about 1 MiB per size class (a soak hour fills it to
        # 4-5 MiB, most of it in the 2 and 4 KiB classes, still slowing at
        # the end). So the caches and the heap in use are held to a ceiling
        # and must have stopped growing over the last third of the run.
        #
        # Descriptors: the backend client pools its transfers, each with a
        # wake-up socketpair and at most one keep-alive connection, as many as
        # requests ran at once in the last idle time-out (90 s). At most
        # POOL_TRANSFERS run at once; every other descriptor stays flat.
        mib_caches = int(os.environ.get(THREAD_CACHE_ENV, THREAD_CACHE_BYTES)) / MiB + 8
        pool = {"pool_slots": {"max": POOL_TRANSFERS}, "pool_conns": {"max": POOL_TRANSFERS}}
        self.bounds = ({"heap_alloc": {"slope": 64}, "heap_inuse": {"range": 256}, "heap_cache": {"range": 256},
                        "rss_kib": {"range": 256}, **pool, "fds_other": {"range": 10}, "threads": {"range": 6}}
                       if args.short else
                       {"heap_alloc": {"slope": 1}, "heap_inuse": {"max": mib_caches + 8, "late_slope": 2},
                        "heap_cache": {"max": mib_caches, "late_slope": 2}, "rss_kib": {"slope": 4}, **pool,
                        "fds_other": {"slope": 2, "range": 8}, "threads": {"slope": 2, "range": 6}})
        self.agent_alive_throughout = True
        self.k = 0

    # ---- set-up ----

    def start(self):
        a, w = self.args, self.work
        ident = os.path.join(w, "identity.json")
        write_private(ident, {"agent_id": 4218, "agent_token": SECRETS["agent_token"]})
        self.sim = peers.BackendSim(os.path.join(a.build, "tools/backend_sim/backend-sim"), w, ident)
        self.sim.Up()
        self.snmpd = peers.Snmpd(w, SECRETS["community"], V3)
        self.snmpd.Up()
        self.snmpsim = peers.Snmpsim(w, SECRETS["sim_community"])
        self.snmpsim.Up()
        self.relay = peers.Relay(self.snmpd.port)
        self.env = {"work": w, "relay": self.relay.port, "snmpd": self.snmpd.port, "snmpsim": self.snmpsim.port,
                    "community": SECRETS["community"], "sim_community": SECRETS["sim_community"], "v3": V3}
        doc = documents.document(self.k, self.env)
        self.sim.serve(doc)
        cfg = os.path.join(w, "agent-config.json")
        write_private(cfg, documents.local_config(self.sim.port, self.sim.jwts[-1], doc))
        env = dict(os.environ, INVENTORY_AGENT_SCHEDULER_TICK_SEC="1", SIDE_JOB_NUM_WORKERS="32")
        # tcmalloc's thread caches fill towards their total (32 MiB unless
        # set) over about an hour at this load, so heap in use and resident
        # memory climb by some 20 MiB/h with the live heap flat: no leak, but
        # it hides one. A small total fills within the warm-up. The caller's
        # environment may set another (tcmalloc builds only).
        env.setdefault(THREAD_CACHE_ENV, str(THREAD_CACHE_BYTES))
        self.thread_cache_bytes = int(env[THREAD_CACHE_ENV])
        if a.allocator_figures:
            env.update(allocator_figures_env(w))
        if a.short:  # a small quarantine keeps the sanitizer's heap figure meaningful
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1") + ":quarantine_size_mb=8"
        self.agent = Agent(os.path.join(a.build, "src/main/inventory-agent"), w, ident, cfg, env)
        self.sampler = Sampler(self.agent, 2 if a.short else 5, {self.sim.port: "backend", self.agent.rpc_port: "rpc"})
        self.sampler.start()
        self.versions.append({"t": 0, "version": doc["tasksVersion"], "taskIds": ids(doc), "how": "local file"})

    def now(self):
        return time.time() - self.sampler.t0

    def note(self, what, at=None):
        """Records an event; `at` is when the action began, for an action whose
        effect is seen before its call to the peer returns."""
        at = self.now() if at is None else at
        self.events.append((at, what))
        print(f"soak: {at:7.1f} s  {what}", flush=True)

    # ---- the faults ----

    def act_storm(self, endpoint):
        self.sim.fault(endpoint, [{"status": 503}], hold=True)
        self.note(f"503 storm on {endpoint}")

    def act_calm(self, endpoint):
        self.sim.clear(endpoint)
        self.note(f"{endpoint} answers normally")

    def act_config_garbage(self, _):
        # One poll's three attempts.
        self.sim.fault("config", [{"body": "truncated"}, {"body": "nonjson"}, {"status": 503}])
        self.note("config: truncated, non-JSON, then 503")

    def act_config_timeout(self, _):
        # Longer than the client's 30 s: the attempt times out, the next is served.
        self.sim.fault("config", [{"status": 504, "delayMs": 31000}])
        self.note("config: a time-out")

    def act_data_garbage(self, _):
        # A time-out (answered 504 when it finally comes, so that the record
        # does not count as received), then 200s with broken bodies.
        self.sim.fault("data", [{"status": 504, "delayMs": 31000}, {"body": "truncated"}, {"body": "nonjson"}])
        self.sim.fault("stats", [{"status": 504, "delayMs": 31000}, {"body": "nonjson"}])
        self.note("data and stats: a time-out, then truncated and non-JSON answers")

    def act_relay(self, mode):
        self.relay.mode = mode
        self.note(f"device behind the relay: {mode}")

    def act_device_change(self, _):
        self.snmpsim.Change()
        self.note(f"snmpsim device: {self.snmpsim.interfaces} interfaces, counters reset")

    def act_device_reboot(self, _):
        self.snmpd.Restart()
        self.note("snmpd restarted (engine boots changed)")

    def act_rotate_jwt(self, _):
        at = self.now()  # the change is in force before the call returns
        self.sim.rotate_jwt()
        self.note("JWT rotated", at)

    def act_revoke_jwt(self, _):
        at = self.now()  # the change is in force before the call returns
        self.sim.rotate_jwt(handout=False)
        self.note("JWT revoked, none handed out", at)

    def act_restore_jwt(self, _):
        at = self.now()  # the change is in force before the call returns
        self.sim.handout(True)
        self.note("JWT handed out again", at)

    def act_new_document(self, _):
        self.k += 1
        doc = documents.document(self.k, self.env, verbose=self.k % 3 == 0)
        self.sim.serve(doc)
        self.versions.append({"t": self.now(), "version": doc["tasksVersion"], "taskIds": ids(doc), "how": "fetch"})
        self.note(f"new document {doc['tasksVersion']} ({len(doc['tasks'])} tasks)")

    def act_set_config(self, _):
        self.k += 1
        doc = documents.document(self.k, self.env)
        self.set_config(doc)

    def set_config(self, doc):
        path = os.path.join(self.work, f"set-config-{doc['tasksVersion']}.json")
        write_private(path, doc)
        self.sim.serve(doc)  # the backend serves the same version from now on
        self.versions.append({"t": self.now(), "version": doc["tasksVersion"], "taskIds": ids(doc),
                              "how": "set_config"})
        self.agent.rpc("set_config", {"file": path})
        self.note(f"set_config {path}")

    def act_pause_agent(self, _):
        self.sampler.paused.set()
        t0 = self.now()
        self.agent.proc.send_signal(signal.SIGSTOP)
        self.note(f"agent stopped for {self.pause_sec} s")
        time.sleep(self.pause_sec)
        self.agent.proc.send_signal(signal.SIGCONT)
        self.pauses.append((t0, self.now()))
        self.sampler.paused.clear()
        self.note("agent continued")

    def act_backend_down(self, _):
        self.sim.Down()
        self.outages.append((self.now(), None))
        self.note("backend-sim down")

    def act_backend_up(self, _):
        self.sim.Up()
        self.outages[-1] = (self.outages[-1][0], self.now())
        self.note("backend-sim up again")

    # ---- the run ----

    def run(self, total_sec):
        events, end = schedule.build(total_sec, self.u, warmup=self.warmup_end,
                                     outage=20 if self.args.short else (600 if total_sec >= 2400 else total_sec // 6),
                                     tail=10 if self.args.short else 60)
        for t, name, arg in events:
            while self.now() < t:
                if self.agent.proc.poll() is not None:
                    self.agent_alive_throughout = False
                    raise RuntimeError(f"the agent ended during the run: status {self.agent.proc.returncode}")
                time.sleep(min(0.2, t - self.now()))
            getattr(self, "act_" + name)(arg)
        while self.now() < end:
            time.sleep(0.2)
        self.settle()

    def settle(self):
        """Clears every fault, loads a last, empty task list and waits until the
        publisher has handled every result the tasks produced."""
        self.sim.call("DELETE", "/sim/faults")
        self.relay.mode = "pass"
        self.k += 1
        final = documents.final_document(self.k)
        self.set_config(final)
        deadline = time.time() + 150
        last = None
        while time.time() < deadline:
            c = self.agent.rpc("get_counters")
            t, p = c.get("tasks", {}), c.get("tasksPublisher", {})
            done = t.get("periodicTaskCompleted", 0) + t.get("triggerTaskCompleted", 0)
            handled = p.get("publishOk", 0) + p.get("publishFailed", 0)
            state = (done, handled)
            if (t.get("currentPeriodicTasks", 0) == 0 and handled == done and state == last
                    and launches(t) == done):
                break
            last = state
            time.sleep(2)
        self.final_counters = self.agent.rpc("get_counters", {"zero": True})
        self.final_sample = self.sampler.take()
        self.note("settled")

    def stop(self):
        """Stops whatever start() got to, the agent first."""
        if hasattr(self, "sampler"):
            self.sampler.close()
        if hasattr(self, "agent"):
            self.exit_status = self.agent.stop()
        if hasattr(self, "relay"):
            self.relay.Close()
        for name in ("snmpsim", "snmpd", "sim"):
            if getattr(getattr(self, name, None), "proc", None) is not None:
                getattr(self, name).Down()


def launches(t):
    return t.get("periodicTaskLaunchAttempts", 0) + t.get("triggerTaskLaunchAttempts", 0)


def ids(doc):
    return sorted(t["taskId"] for t in doc["tasks"])


def write_private(path, content):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(content, f, indent=2)


def plot(work):
    """plot.py with an interpreter that has matplotlib: this one, or Debian's."""
    for py in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([py, "-c", "import matplotlib"], stderr=subprocess.DEVNULL).returncode == 0:
            subprocess.run([py, os.path.join(HERE, "plot.py"), work], check=True)
            print(f"soak: plots in {os.path.join(work, 'soak.png')}")
            return
    print("soak: no plots: matplotlib is not installed (scripts/setup installs python3-matplotlib)")


def allocator_figures_env(work):
    """Builds allocator_figures.so into the work directory and returns the
    environment that preloads it into the agent: tcmalloc's figures every 5 s
    into WORK/allocator.jsonl (and its statistics text every 50 s beside it)."""
    so = os.path.join(work, "allocator_figures.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", so, os.path.join(HERE, "allocator_figures.c"),
                    "-ldl", "-lpthread"], check=True)
    return {"LD_PRELOAD": so, "SOAK_ALLOC_FIGURES": os.path.join(work, "allocator.jsonl"),
            "SOAK_ALLOC_FIGURES_SEC": "5"}


def missing_programs():
    return [p for p in ("snmpd", "snmpget", "snmpsimd") if shutil.which(p) is None]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--short", action="store_true", help="the few-minute mode the tests run")
    ap.add_argument("--minutes", type=float, default=60, help="length of the long run")
    ap.add_argument("--work", help="keep the run's files here (default: a new directory under /tmp)")
    ap.add_argument("--no-plot", action="store_true")
    ap.add_argument("--allocator-figures", action="store_true",
                    help="record tcmalloc's caches and page heap beside the samples (allocator_figures.c)")
    a = ap.parse_args()
    if missing := missing_programs():
        print(f"soak: skipped: {', '.join(missing)} not installed (scripts/setup installs them)")
        return 77
    a.build = os.path.abspath(a.build)
    # Absolute: the agent runs in the work directory and is given its files by path.
    work = os.path.abspath(a.work or tempfile.mkdtemp(prefix="soak."))
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # snmpsimd runs as nobody below it
    total = 150 if a.short else int(a.minutes * 60)
    print(f"soak: {'short' if a.short else 'long'} run of {total} s, build {a.build}, files in {work}", flush=True)
    s = Soak(a, work)
    try:
        s.start()
        s.run(total)
    finally:
        s.stop()
    result = checks.run(s)
    checks.report(s, result)
    if not a.no_plot:
        plot(work)
    ok = all(c["ok"] for c in result["checks"])
    if ok and not a.work:
        shutil.rmtree(work)  # a run of its own that passed leaves nothing behind
    elif not ok:
        print(f"soak: the run's files stay in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
