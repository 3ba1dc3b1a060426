"""The fault schedule: one round of faults, repeated, with the backend outage
between two rounds. Times are in units of `u` seconds from the round's start
(u = 1 in the short mode, larger in the long one); each event is a name the
runner knows (Soak.act_<name>) with its arguments.
"""

# (offset in u, event, argument). With u = 1 the configuration polls (every
# 30 s) are few, so the order matters: a clean poll follows the JWT rotation
# and the re-issue after the revocation, and the time-out on the config
# endpoint comes where no JWT change waits for a poll.
ROUND = [
    (5, "storm", "data"),
    (8, "relay", "silent"),
    (12, "rotate_jwt", None),
    (15, "calm", "data"),
    (18, "relay", "pass"),
    (20, "storm", "stats"),
    (20, "storm", "sentry"),
    (25, "relay", "garbage"),
    (30, "calm", "stats"),
    (30, "calm", "sentry"),
    (35, "config_garbage", None),
    (35, "relay", "pass"),
    (50, "data_garbage", None),
    (55, "new_document", None),
    (60, "config_timeout", None),
    (62, "device_change", None),
    (70, "device_reboot", None),
    (75, "set_config", None),
    (80, "revoke_jwt", None),
    (90, "restore_jwt", None),
    (100, "pause_agent", None),
    (105, "new_document", None),
]
ROUND_UNITS = 120


def build(total_sec, u, warmup, outage, tail):
    """[(t, event, arg)] over the run: rounds after the warm-up, the outage
    after half of them, the tail left quiet."""
    round_sec = ROUND_UNITS * u
    rounds = max(1, int((total_sec - warmup - outage - tail) // round_sec))
    events, t = [], warmup
    for r in range(rounds):
        events += [(t + off * u, name, arg) for off, name, arg in ROUND]
        t += round_sec
        if r == (rounds - 1) // 2:
            events.append((t, "backend_down", None))
            events.append((t + outage, "backend_up", None))
            t += outage + 5 * u
    return sorted(events, key=lambda e: e[0]), t
