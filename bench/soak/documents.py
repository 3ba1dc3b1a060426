"""The configuration documents of a soak run. Version k keeps a core of tasks
(test collectors, a placeholder, SNMP collections over v2c and SNMPv3 against
the three responders), changes some of them, and adds or drops others, so
that consecutive versions add, remove and change tasks and move a task to a
new cadence (a new cadence needs a new task id).
"""

CADENCES = [1, 2, 3, 4, 5, 6]


def _task(task_id, cadence, target, auth, collections):
    return {"taskId": task_id, "taskName": task_id, "taskType": "periodic", "cadenceSec": cadence,
            "target": target, "auth": auth, "collectionTaskList": collections}


def _none():
    return {"host": "127.0.0.1", "port": 0, "protocol": "none"}, {"type": "none"}


def _test(task_id, cadence, work, label):
    target, auth = _none()
    return _task(task_id, cadence, target, auth, [{
        "name": "trace", "id": task_id, "type": "test",
        "params": {"outputFile": f"{work}/trace-{task_id}.jsonl", "label": label}}])


def _snmp(task_id, cadence, port, credentials, snmp_type, type_params, general=None):
    target = {"host": "127.0.0.1", "port": port, "protocol": "udp"}
    params = {"type": snmp_type, "typeParams": type_params}
    if general:
        params["generalParams"] = general
    return _task(task_id, cadence, target, {"type": "SNMP", "credentials": credentials},
                 [{"name": snmp_type, "id": task_id, "type": "SNMP", "params": params}])


def tasks(k, env):
    """The task list of version k. `env`: work (directory), relay, snmpd and
    snmpsim (ports), community and v3 (credentials)."""
    v2c = {"version": "2c", "community": env["community"]}
    v3 = {"version": "3", "v3": {"securityLevel": "authPriv", "securityName": env["v3"]["user"],
                                 "authProtocol": "SHA256", "authPass": env["v3"]["auth"],
                                 "privProtocol": "AES128", "privPass": env["v3"]["priv"]}}
    fast = {"timeoutMs": 1000, "retries": 0}
    work = env["work"]
    target, auth = _none()
    out = [
        _test("t-fast", 1, work, "fast"),
        _test("t-slow", 5, work, f"v{k}"),  # changed by every version
        _task("panorama", 2, target, auth, [{"name": "placeholder", "id": "panorama", "type": "panorama",
                                             "params": {"toBeDefined": "soak"}}]),
        # Behind the relay: the device that goes silent or answers garbage.
        _snmp("oid-relay", 2, env["relay"], v2c, "custom_oid",
              {"oids": [{"oid": "1.3.6.1.2.1.1.5.0", "mode": ""}, {"oid": "1.3.6.1.2.1.2.2.1.2", "mode": "walk"}]},
              fast),
        # snmpd, restarted now and then: its engine boots change.
        _snmp("metrics-v3", 5, env["snmpd"], v3, "device_metrics", {"fetchCpuMem": k % 2 == 0}, fast),
        # snmpsimd, whose device gains interfaces and resets its counters.
        _snmp("ifmetrics", 2, env["snmpsim"], {"version": "2c", "community": env["sim_community"]},
              "interface_metrics", {"ifIndices": [1, 2, 3]}, fast),
        _snmp("import", 10, env["snmpsim"], {"version": "2c", "community": env["sim_community"]},
              "device_import", {"device_query_interfaces": True, "device_query_addresses": k % 2 == 1,
                                "device_query_extended_interface": True}, {"timeoutMs": 2000, "retries": 1}),
    ]
    if k % 2 == 0:
        out.append(_test(f"t-extra-{k}", 2, work, "extra"))
    # The same role on a new cadence in every version, under a new id.
    out.append(_test(f"t-cad-{k}", CADENCES[k % len(CADENCES)], work, "cadence"))
    return out


def document(k, env, verbose=False):
    return {"configVersion": f"c{k}", "tasksVersion": f"t{k}",
            "agentConfig": {"common": {"verbose": verbose}}, "tasks": tasks(k, env)}


def final_document(k):
    """The closing version: no tasks, so that every result still in flight is
    settled before the counts are compared."""
    return {"configVersion": f"c{k}", "tasksVersion": f"t{k}", "agentConfig": {"common": {"verbose": False}},
            "tasks": []}


def local_config(backend_port, jwt, doc):
    """The agent's own file: every endpoint on backend-sim, the first
    version's tasks and a JWT that backend-sim accepts, so cycles start at once."""
    def url(base):
        return {"scheme": "http", "host": "127.0.0.1", "port": backend_port, "basePath": base}

    return {
        "configVersion": doc["configVersion"], "tasksVersion": doc["tasksVersion"],
        "agentConfig": {
            "common": {"verbose": False, "jwtToken": jwt},
            "configFetcher": {"targetUrl": url("/control"), "pollInterval": "30s"},
            "statsPusher": {"targetUrl": url("/control"), "sendInterval": "30s"},
            "sentry": {"targetUrl": url("/control")},
            "featuresConfig": {"tasksConfig": {"publisher": {"targetUrl": url("/data")}}},
        },
        "tasks": doc["tasks"],
    }
