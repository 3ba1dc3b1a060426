#!/usr/bin/env python3
"""The soak's series over time as one PNG, from a run's files:

  bench/soak/plot.py WORK [OUT.png]      # default WORK/soak.png

Panels: resident memory, heap in use with the live heap, descriptors,
threads, the side-job and hand-off queue depths, tick lag, missed scheduler
cycles, the publisher's backlog, and results received per task. Grey bands mark the pauses
and the outage; thin red lines mark the other faults. Needs matplotlib
(python3-matplotlib), which soak.py looks for in Debian's python3 when the
running interpreter lacks it.
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MiB = 1024 * 1024


def series(samples, key, scale=1.0):
    pts = [(x["t"], x[key] / scale) for x in samples if key in x]
    return [p[0] for p in pts], [p[1] for p in pts]


def received_times(records, t0):
    """Per task: run seconds of each result backend-sim received (by its
    first collection's time)."""
    out = {}
    with open(records, errors="replace") as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            body = rec.get("body")
            if rec.get("endpoint") != "data" or not 200 <= rec.get("status", 0) < 300 or not isinstance(body, dict):
                continue
            items = [i for i in body.get("data") or [] if isinstance(i, dict) and isinstance(i.get("time"), int)]
            if items:
                out.setdefault(str(body.get("id")), []).append(items[0]["time"] / 1000.0 - t0)
    return out


def draw(work, path):
    with open(os.path.join(work, "samples.json")) as f:
        samples = json.load(f)
    with open(os.path.join(work, "summary.json")) as f:
        summary = json.load(f)
    fig, axes = plt.subplots(5, 2, figsize=(15, 18), sharex=True)
    lag = summary["lag"]
    panels = [
        ("resident memory (MiB)", *series(samples, "rss_kib", 1024)),
        ("heap in use (blue) and the program's live heap (orange) (MiB)", *series(samples, "heap_inuse", MiB)),
        ("open file descriptors (blue), outside the backend pool (orange), pooled transfers (green)",
         *series(samples, "fds")),
        ("threads", *series(samples, "threads")),
        ("side-job queue depth", *series(samples, "side_queue")),
        ("hand-off queue depth", *series(samples, "handoff_queue")),
        ("main-loop tick lag (s)", [t for t, _ in lag], [v for _, v in lag]),
        ("scheduler cycles missed (total)", *series(samples, "cycles_missed")),
        ("publisher backlog (results queued or being sent)", *series(samples, "publisher_backlog")),
    ]
    for ax, (title, xs, ys) in zip(axes.flat, panels):
        ax.plot(xs, ys, lw=1)
        ax.set_title(title)
        ax.grid(alpha=0.3)
    axes.flat[1].plot(*series(samples, "heap_alloc", MiB), lw=1)  # the gap is the allocator's caches
    axes.flat[2].plot(*series(samples, "fds_other"), lw=1)
    axes.flat[2].plot(*series(samples, "pool_slots"), lw=1)
    ax = axes.flat[9]
    for tid, times in sorted(received_times(os.path.join(work, "records.jsonl"), summary["t0"]).items()):
        times.sort()
        ax.step(times, range(1, len(times) + 1), where="post", lw=1, label=tid)
    ax.set_title("results received by backend-sim, per task (cumulative)")
    ax.legend(fontsize=6, ncol=2)
    ax.grid(alpha=0.3)
    bands = summary["pauses"] + [(a, b if b is not None else a) for a, b in summary["outages"]]
    for ax in axes.flat:
        for a, b in bands:
            ax.axvspan(a, b, color="grey", alpha=0.25)
        for t, _ in summary["events"]:
            ax.axvline(t, color="red", alpha=0.08, lw=0.8)
    for ax in axes[-1]:
        ax.set_xlabel("seconds since the agent started")
    fig.suptitle(f"soak: {summary['mode']} run, {samples[-1]['t'] if samples else 0:.0f} s")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    draw(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else os.path.join(sys.argv[1], "soak.png"))
