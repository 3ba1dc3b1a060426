"""The soak's checks over what a run left: the samples, backend-sim's record
of every request, the agent's log, the test collectors' trace files and the
final counters. Each check is {"name", "ok", "detail"}; report() prints them
with the per-task table and writes summary.json and samples.json.
"""
import base64
import glob
import json
import os
import re
from datetime import datetime, timezone

import documents

MiB = 1024 * 1024

# Publisher log lines that end a result without delivery, and the counter
# that counted each (publishFailed counts them all; the second name says why).
DROP_REASONS = [
    ("exhausted retries on status", "publishFailed (publishHttpErrors)"),
    ("transport error for task", "publishFailed (publishConnectErrors)"),
    ("non-retryable status", "publishFailed (publishHttpErrors, non-retryable)"),
    ("pre-send verification failed", "publishFailed (no JWT or URL)"),
    ("inbound publish channel full", "pubFailedChanFull"),
    ("marshal failed", "publishFailed (encoding)"),
    ("cancelled", "publishFailed (cancelled)"),
]
TASK_DONE = re.compile(r'^Task "([^"]+)" \(.*\) (completed successfully|FAILED with|CANCELLED - context)')
QUOTED_TASK = re.compile(r'task "([^"]+)"')


def read_jsonl(path):
    out = []
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def log_paths(work):
    return sorted(glob.glob(os.path.join(work, "agent.log*")))


def log_lines(work):
    for p in log_paths(work):
        for rec in read_jsonl(p):
            yield rec


def slope_per_hour(points):
    """Least-squares slope of [(t seconds, value)], per hour."""
    n = len(points)
    if n < 3:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return 0.0 if den == 0 else 3600 * sum((t - mt) * (v - mv) for t, v in points) / den


def check(name, ok, detail):
    return {"name": name, "ok": bool(ok), "detail": detail}


def in_windows(t, windows, after=0.0):
    return any(a <= t <= b + after for a, b in windows)


# ---- results ----

def accounting(s):
    """Per task: completed launches (the agent's log), results received by
    backend-sim (2xx records), results dropped (publisher log lines, with the
    counter), and the totals against the counters."""
    per = {}

    def row(tid):
        return per.setdefault(tid, {"completed": 0, "received": 0, "dropped": {}, "trace": 0})

    for rec in log_lines(s.work):
        msg = rec.get("msg", "")
        if not isinstance(msg, str):
            continue
        m = TASK_DONE.match(msg)
        if m:
            row(m.group(1))["completed"] += 1
        elif msg.startswith("Publisher: ") and not msg.startswith("Publisher: retryable status"):
            for phrase, reason in DROP_REASONS:
                if phrase in msg and (t := QUOTED_TASK.search(msg)):
                    d = row(t.group(1))["dropped"]
                    d[reason] = d.get(reason, 0) + 1
                    break
    for rec in read_jsonl(s.sim.records):
        if rec.get("endpoint") == "data" and 200 <= rec.get("status", 0) < 300 and isinstance(rec.get("body"), dict):
            row(str(rec["body"].get("id")))["received"] += 1
    for path in glob.glob(os.path.join(s.work, "trace-*.jsonl")):
        for line in read_jsonl(path):
            row(line.get("collectionId", "?"))["trace"] += 1
    return per


def result_checks(s, per):
    c = s.final_counters
    t, p = c.get("tasks", {}), c.get("tasksPublisher", {})
    completed = t.get("periodicTaskCompleted", 0) + t.get("triggerTaskCompleted", 0)
    launched = t.get("periodicTaskLaunchAttempts", 0) + t.get("triggerTaskLaunchAttempts", 0)
    received = sum(r["received"] for r in per.values())
    dropped = sum(sum(r["dropped"].values()) for r in per.values())
    chan_full = sum(r["dropped"].get("pubFailedChanFull", 0) for r in per.values())
    logged = sum(r["completed"] for r in per.values())
    out = [
        check("every launch completed", launched == completed, f"{launched} launched, {completed} completed"),
        check("completions logged per task add up to the counter", logged == completed,
              f"{logged} in the log, {completed} counted"),
        check("received + dropped == completed", received + dropped == completed,
              f"{received} received by backend-sim + {dropped} dropped = {received + dropped}, {completed} completed"),
        check("received == publishOk", received == p.get("publishOk", 0),
              f"{received} received, publishOk {p.get('publishOk', 0)}"),
        check("dropped == publishFailed (chan-full drops == pubFailedChanFull)",
              dropped == p.get("publishFailed", 0) and chan_full == p.get("pubFailedChanFull", 0),
              f"{dropped} drop lines, publishFailed {p.get('publishFailed', 0)}; {chan_full} chan-full lines, "
              f"pubFailedChanFull {p.get('pubFailedChanFull', 0)}"),
    ]
    bad = {tid: r for tid, r in per.items() if r["completed"] != r["received"] + sum(r["dropped"].values())}
    out.append(check("per task: received + dropped == completed", not bad,
                     "all tasks" if not bad else "; ".join(f"{k}: {v}" for k, v in sorted(bad.items()))))
    return out


# ---- configuration versions ----

def version_checks(s):
    # The last sample, taken once the run settled, also shows the settling
    # document, which a run that settles quickly may apply between two samples.
    final = [s.final_sample] if getattr(s, "final_sample", None) else []
    samples = [x for x in s.sampler.samples + final if x.get("tasksVersion")]
    posted = {v["version"]: v for v in s.versions}
    seen = {}
    for x in samples:
        seen.setdefault(x["tasksVersion"], x["t"])
    out = []
    missing = []
    for i, v in enumerate(s.versions):
        nxt = s.versions[i + 1]["t"] if i + 1 < len(s.versions) else float("inf")
        served = nxt - v["t"]
        # A fetched version must be applied when it was served for two and a
        # half polls with the backend up; a set_config one at once.
        outage = in_windows(v["t"], s.outages) or any(v["t"] <= a <= nxt for a, _ in s.outages)
        required = v["how"] != "fetch" or (served >= 75 and not outage)
        if required and v["version"] not in seen and v["how"] != "local file":
            missing.append(f"{v['version']} ({v['how']}, served {served:.0f} s)")
    out.append(check("every configuration version applied", not missing,
                     f"{len(seen)} versions seen: {', '.join(sorted(seen, key=seen.get))}"
                     + (f"; missing {', '.join(missing)}" if missing else "")))
    wrong = [f"{x['t']:.0f}s {x['tasksVersion']}: {x['taskIds']} != {posted[x['tasksVersion']]['taskIds']}"
             for x in samples if x["tasksVersion"] in posted and x["taskIds"] != posted[x["tasksVersion"]]["taskIds"]]
    out.append(check("the active task list is the version's list", not wrong,
                     "in every sample" if not wrong else "; ".join(wrong[:5])))
    return out


def possible_at(samples, posted, tau):
    """Tasks that may be active at tau: those of the version of the last
    sample before it and of the first sample after it (None at the edges)."""
    before = [x for x in samples if x["t"] <= tau]
    after = [x for x in samples if x["t"] > tau]
    if not before or not after:
        return None
    return set(posted[before[-1]["tasksVersion"]]["taskIds"]) | set(posted[after[0]["tasksVersion"]]["taskIds"])


def runtime_checks(s):
    """No task runs outside its versions (left behind) or twice in one
    cadence slot; test tasks miss no slot while they are active."""
    posted = {v["version"]: v for v in s.versions}
    samples = [x for x in s.sampler.samples if x.get("tasksVersion") in posted]
    grace = 3.0
    behind, twice, missed, expected = [], [], 0, 0
    quiet = [(a, b + 10) for a, b in s.pauses]
    for path in sorted(glob.glob(os.path.join(s.work, "trace-*.jsonl"))):
        lines = read_jsonl(path)
        if not lines:
            continue
        tid = lines[0]["collectionId"]
        cadence = cadence_of(s, tid)
        taus = [ln["tsMs"] / 1000.0 - s.sampler.t0 for ln in lines]
        for tau in taus:
            early, now = possible_at(samples, posted, tau - grace), possible_at(samples, posted, tau)
            if early is not None and now is not None and tid not in early and tid not in now:
                behind.append(f"{tid} at {tau:.1f}s")
        # Two runs closer than half a cadence are one slot run twice (a run's
        # line lands a few ms either side of its slot's start: the loop's
        # clock and the system's may differ by that much).
        calm = sorted(tau for tau in taus if not in_windows(tau, quiet))
        twice += [f"{tid} at {b:.3f}s" for a, b in zip(calm, calm[1:]) if b - a < cadence / 2]
        slots = {round((tau + s.sampler.t0) / cadence) for tau in taus}
        # Slots in which the task was certainly active throughout, outside pauses.
        for x, y in zip(samples, samples[1:]):
            ids_x = set(posted[x["tasksVersion"]]["taskIds"])
            ids_y = set(posted[y["tasksVersion"]]["taskIds"])
            if tid not in ids_x or tid not in ids_y or x["tasksVersion"] != y["tasksVersion"]:
                continue
            first = int((x["t"] + s.sampler.t0) // cadence) + 1
            last = int((y["t"] + s.sampler.t0) // cadence) - 1
            for k in range(first, last + 1):
                tau = k * cadence - s.sampler.t0
                if in_windows(tau, quiet) or tau < taus[0]:
                    continue
                expected += 1
                if k not in slots:
                    missed += 1
    return [
        check("no task run after its version was replaced", not behind,
              "none" if not behind else "; ".join(behind[:8])),
        check("no task run twice in one cadence slot", not twice, "none" if not twice else "; ".join(twice[:8])),
        check("test tasks ran in every slot they were active in (outside the pauses)",
              missed <= max(1, expected // 100), f"{missed} of {expected} slots missed"),
    ]


def cadence_of(s, tid):
    for k in range(s.k + 1):
        for t in documents.tasks(k, s.env):
            if t["taskId"] == tid:
                return t["cadenceSec"]
    return 1


# ---- resources and the clock ----

# (sample key, label, scale, unit): the live heap is what the allocator has
# handed out; the heap in use adds what it holds in its caches. Descriptors
# are split into the backend client's connection pool (each pooled transfer
# keeps a wake-up socketpair and, between requests, its keep-alive
# connection) and all others.
RESOURCES = [("heap_alloc", "live heap", MiB, "MiB"), ("heap_inuse", "heap in use", MiB, "MiB"),
             ("heap_cache", "allocator caches", MiB, "MiB"),
             ("rss_kib", "resident memory", 1024, "MiB"), ("fds", "open descriptors", 1, ""),
             ("pool_slots", "pooled backend transfers", 1, ""), ("pool_conns", "pooled backend connections", 1, ""),
             ("fds_other", "descriptors outside the pool", 1, ""), ("threads", "threads", 1, "")]


def resource_checks(s):
    """Each figure after warm-up against its bounds (soak.py's Soak.bounds):
    "slope" per hour and "range" over the whole, "max" for every sample, and
    "late_slope" per hour over the last third, for a figure that may fill
    towards a limit but must have stopped growing by then. A figure without
    bounds is reported only."""
    samples = [x for x in s.sampler.samples if not x.get("paused")]
    warm = max(s.warmup_end, samples[-1]["t"] * 0.25) if samples else 0
    after = [x for x in samples if x["t"] >= warm]
    out, figures = [], {}
    for key, label, scale, unit in RESOURCES:
        pts = [(x["t"], x[key] / scale) for x in after if key in x]
        b = s.bounds.get(key)
        if not pts:
            if b:
                out.append(check(f"{label} within bounds after warm-up", False, "no samples"))
            continue
        slope = slope_per_hour(pts)
        late = slope_per_hour(pts[len(pts) * 2 // 3:])
        lo, hi = min(v for _, v in pts), max(v for _, v in pts)
        figures[key] = {"slope_per_hour": slope, "late_slope_per_hour": late, "min": lo, "max": hi,
                        "first": pts[0][1], "last": pts[-1][1]}
        if not b:
            continue
        parts, ok, u = [], True, f" {unit}" if unit else ""
        for name, value, text in (("slope", slope, f"slope {slope:+.2f}{u}/h"),
                                  ("late_slope", late, f"slope over the last third {late:+.2f}{u}/h"),
                                  ("range", hi - lo, f"range {hi - lo:.1f}"), ("max", hi, f"max {hi:.1f}{u}")):
            if name in b:
                ok = ok and value <= b[name]
                parts.append(f"{text} (bound {b[name]})")
        out.append(check(f"{label} within bounds after warm-up", ok, f"{', '.join(parts)}; {lo:.1f}..{hi:.1f}{u}"))
    return out, figures


def pool_checks(s):
    """Every backend connection the agent holds belongs to a pooled transfer
    (a connection outside them is one a failure path left open). A sample
    reads the descriptors one by one while transfers come and go, so only an
    excess that two samples in a row show counts."""
    over = [x.get("pool_conns", 0) > x.get("pool_slots", 0) for x in s.sampler.samples]
    loose = [f"{x['t']:.0f}s: {x['pool_conns']} connections, {x['pool_slots']} transfers"
             for x, now, nxt in zip(s.sampler.samples, over, over[1:]) if now and nxt]
    return [check("every backend connection sits in a pooled transfer", not loose,
                  "in every sample" if not loose else "; ".join(loose[:5]))]


def lag_series(s):
    """Main-loop tick lag per sample: wall time passed less ticks handled
    (10 ms each), from the first sample."""
    pts = [x for x in s.sampler.samples if "ticks" in x]
    if not pts:
        return []
    t0, k0 = pts[0]["wall"], pts[0]["ticks"]
    return [(x["t"], (x["wall"] - t0) - (x["ticks"] - k0) / 100.0) for x in pts]


def clock_checks(s, short):
    lag = lag_series(s)
    quiet = [(a, b + 15) for a, b in s.pauses]
    calm = [v for t, v in lag if not in_windows(t, quiet)]
    worst = max(calm, default=0.0)
    final = lag[-1][1] if lag else 0.0
    bound = 1.0 if short else 0.5
    t = s.final_counters.get("tasks", {})
    missed = t.get("schedulerCyclesMissed", 0)
    allowed = sum(int(b - a) + 2 for a, b in s.pauses)
    return [
        check("main-loop tick lag stays small and ends near zero", worst <= bound and abs(final) <= bound,
              f"worst {worst:.3f} s outside the pauses (bound {bound}), final {final:.3f} s, "
              f"peak {max((v for _, v in lag), default=0):.2f} s during {len(s.pauses)} pauses of {s.pause_sec} s"),
        check("scheduler cycles missed only while the agent was held stopped", missed <= allowed,
              f"schedulerCyclesMissed {missed}, {t.get('schedulerCycles', 0)} cycles run; "
              f"the pauses allow {allowed}"),
    ]


# ---- JWT renewal ----

def record_time(rec, t0):
    """A backend-sim record's time ("2026-12-21T07:23:58.996647Z") in run seconds."""
    when = datetime.strptime(rec["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return when.timestamp() - t0


def jwt_checks(s):
    """After a JWT rotation (or once a JWT is handed out again after a
    revocation) the first clean configuration fetch brings the new JWT: from
    a few seconds after it, no result may be refused with 401 until the next
    JWT change or outage."""
    records = [(record_time(r, s.sampler.t0), r) for r in read_jsonl(s.sim.records)]
    changes = [t for t, what in s.events if what.startswith("JWT")]
    bounds = sorted(changes + [a for a, _ in s.outages] + [float("inf")])
    stranded = []
    for t, what in s.events:
        if what not in ("JWT rotated", "JWT handed out again"):
            continue
        until = next(b for b in bounds if b > t)
        fetch = next((u for u, r in records if r["endpoint"] == "config" and r["status"] == 200
                      and r.get("answer", "normal") == "normal" and t < u < until), None)
        if fetch is None:
            continue
        refused = [u for u, r in records if r["endpoint"] == "data" and r["status"] == 401 and fetch + 5 < u < until]
        if refused:
            stranded.append(f"{what} at {t:.0f}s: fetched at {fetch:.0f}s, {len(refused)} results refused "
                            f"{refused[0]:.0f}..{refused[-1]:.0f}s")
    return [check("a new JWT is taken at the first clean fetch after a rotation", not stranded,
                  "every time" if not stranded else "; ".join(stranded))]


# ---- the soak's own peers ----

def harness_checks(s):
    """A peer of the soak that dies takes its faults with it: the device
    behind a dead relay stays silent and every check after that measures a
    different run."""
    err = s.relay.error
    return [check("the relay in front of snmpd ran throughout", err is None, err or "yes")]


# ---- crash and secrets ----

def crash_checks(s):
    err = open(s.agent.err_path, errors="replace").read()
    sanitizer = [m for m in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer") if m in err]
    crashes = [r for r in read_jsonl(s.sim.records)
               if r.get("endpoint") == "sentry" and isinstance(r.get("body"), dict)
               and "crash" in str(r["body"].get("eventType", "")).lower()]
    return [
        check("agent ran to an orderly stop", s.exit_status == 0 and s.agent_alive_throughout,
              f"exit status {s.exit_status}"),
        check("no sanitizer report", not sanitizer, "none" if not sanitizer else ", ".join(sanitizer)),
        check("no crash event reached the backend", not crashes, f"{len(crashes)} crash events"),
    ]


def secret_values(s):
    from soak import SECRETS, V3  # the values this run gave out
    vals = {**SECRETS, "v3 auth": V3["auth"], "v3 priv": V3["priv"]}
    for i, j in enumerate(s.sim.jwts):
        vals[f"jwt {i}"] = j
    if s.agent.api_token:
        vals["api token"] = s.agent.api_token
    vals["basic credentials"] = base64.b64encode(f"4218:{SECRETS['agent_token']}".encode()).decode()
    return vals


def secret_checks(s):
    files = log_paths(s.work) + [os.path.join(s.work, n) for n in
                                 ("agent.out", "agent.err", "backend-sim.out", "records.jsonl")]
    found = []
    vals = secret_values(s)
    for path in files:
        if not os.path.exists(path):
            continue
        with open(path, errors="replace") as f:
            for n, line in enumerate(f, 1):
                for name, v in vals.items():
                    if v and v in line:
                        found.append(f"{name} in {os.path.basename(path)}:{n}")
    for text in s.agent.answers:
        for name, v in vals.items():
            if v and v in text:
                found.append(f"{name} in an RPC answer")
    return [check("no secret in any log line or RPC answer", not found,
                  f"{len(vals)} secrets over {len(files)} files" if not found else "; ".join(sorted(set(found))[:10]))]


def run(s):
    per = accounting(s)
    res_checks, figures = resource_checks(s)
    checks = (res_checks + pool_checks(s) + clock_checks(s, s.args.short) + result_checks(s, per) + version_checks(s)
              + runtime_checks(s) + jwt_checks(s) + crash_checks(s) + secret_checks(s) + harness_checks(s))
    if s.sampler.rpc_failures:
        checks.append(check("RPC clients always answered", False, "; ".join(s.sampler.rpc_failures[:5])))
    else:
        checks.append(check("RPC clients always answered", True,
                            f"{4 * len(s.sampler.samples)} calls from 4 clients at once"))
    return {"checks": checks, "tasks": per, "figures": figures, "lag": lag_series(s)}


# tcmalloc's figures that allocator_figures.c records, and how the report names them.
ALLOCATOR_PARTS = [("tcmalloc.thread_cache_free_bytes", "thread caches"),
                   ("tcmalloc.transfer_cache_free_bytes", "transfer cache"),
                   ("tcmalloc.central_cache_free_bytes", "central free lists"),
                   ("tcmalloc.pageheap_free_bytes", "page heap free")]


def allocator_split(s):
    """Report lines for what the allocator caches hold, when the run recorded
    tcmalloc's own figures (--allocator-figures): each part's first and last
    value after warm-up and its slope."""
    rows = read_jsonl(os.path.join(s.work, "allocator.jsonl"))
    if not rows:
        return []
    warm = max(s.warmup_end, (rows[-1]["wall"] - s.sampler.t0) * 0.25)
    rows = [r for r in rows if r["wall"] - s.sampler.t0 >= warm]
    out = []
    for key, label in ALLOCATOR_PARTS:
        pts = [(r["wall"], r[key] / MiB) for r in rows if key in r]
        if pts:
            out.append(f"    {label:19} {pts[0][1]:6.2f} -> {pts[-1][1]:6.2f} MiB  (max {max(v for _, v in pts):.2f}, "
                       f"slope {slope_per_hour(pts):+.2f}/h, over the last third "
                       f"{slope_per_hour(pts[len(pts) * 2 // 3:]):+.2f}/h)")
    return out


def report(s, result):
    f, x = result["figures"], s.final_sample
    print("\nsoak: summary")
    print(f"  tcmalloc's thread caches capped at {s.thread_cache_bytes / MiB:.1f} MiB in total")
    for key, label, _, unit in RESOURCES:
        if key in f:
            v = f[key]
            print(f"  {label:17} {v['first']:8.1f} -> {v['last']:8.1f} {unit:3}  (min {v['min']:.1f}, max {v['max']:.1f},"
                  f" slope {v['slope_per_hour']:+.2f}/h after warm-up)")
    for line in allocator_split(s):
        print(line)
    queues = [(y.get("side_queue", 0), y.get("handoff_queue", 0)) for y in s.sampler.samples]
    print(f"  side-job queue    max {max((q[0] for q in queues), default=0)}, final {x.get('side_queue')}")
    print(f"  hand-off queue    max {max((q[1] for q in queues), default=0)}, final {x.get('handoff_queue')}")
    backlog = [y["publisher_backlog"] for y in s.sampler.samples if "publisher_backlog" in y]
    print(f"  publisher backlog max {max(backlog, default=0)}, final {x.get('publisher_backlog')}")
    lag = result["lag"]
    print(f"  tick lag          max {max((v for _, v in lag), default=0):.3f} s, final {lag[-1][1] if lag else 0:.3f} s")
    c = s.final_counters
    t, p = c.get("tasks", {}), c.get("tasksPublisher", {})
    print(f"  scheduler         {t.get('schedulerCycles', 0)} cycles, {t.get('schedulerCyclesMissed', 0)} missed;"
          f" {t.get('cadenceRunsOverrunCancelled', 0)} runs cancelled by overrun")
    print(f"  publisher         {p.get('publishRequests', 0)} queued, {p.get('publishOk', 0)} ok, "
          f"{p.get('publishFailed', 0)} failed ({p.get('pubFailedChanFull', 0)} queue full), "
          f"{p.get('publishAttempts', 0)} attempts, {p.get('publishHttpErrors', 0)} HTTP errors, "
          f"{p.get('publishConnectErrors', 0)} connect errors")
    print("\n  task              cycles  received  dropped (counter)")
    for tid, r in sorted(result["tasks"].items()):
        drops = ", ".join(f"{n} {k}" for k, n in sorted(r["dropped"].items())) or "0"
        print(f"  {tid:17} {r['completed']:6}  {r['received']:8}  {drops}")
    print("\n  checks")
    for ch in result["checks"]:
        print(f"  {'ok  ' if ch['ok'] else 'FAIL'} {ch['name']}: {ch['detail']}")
    with open(os.path.join(s.work, "summary.json"), "w") as fh:
        json.dump({"mode": "short" if s.args.short else "long", "t0": s.sampler.t0, "events": s.events,
                   "thread_cache_bytes": s.thread_cache_bytes,
                   "versions": s.versions, "pauses": s.pauses, "outages": s.outages, "final_counters": c, **result},
                  fh, indent=1)
    with open(os.path.join(s.work, "samples.json"), "w") as fh:
        json.dump(s.sampler.samples, fh)
