"""The recording every simulated device of the fleet benchmark serves: an
access switch with 48 Ethernet ports, written in snmprec form (OID|tag|value,
in OID order).

It holds what the benchmark's collections read: the system group, ifTable and
ifXTable with 48 rows, the Ethernet duplex column, a few IPv4 addresses
(ipAddrTable), the LLDP local system and one remote neighbour on each of the
first 24 ports, and the host resources processor and storage tables. Like a
real switch it gives the change stamps of its interface and LLDP neighbour
tables (ifTableLastChange, lldpStatsRemTablesLastChangeTime), which stay put,
so every device import after the first reuses those sections.

  recording.py OUT.snmprec      writes the file
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
import benchlib  # noqa: E402

PORTS = 48
NEIGHBOURS = 24
ADDRESSES = [("10.20.0.1", 49, "255.255.255.0"), ("10.20.1.1", 50, "255.255.255.0"),
             ("192.0.2.10", 51, "255.255.255.252")]
LLDP = "1.0.8802.1.1.2.1"


def hex_text(text):
    return text.encode().hex()


def system_lines():
    yield "1.3.6.1.2.1.1.1.0|4|Bench Networks BS-48 access switch, software 4.2.1"
    yield "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1.48"
    yield "1.3.6.1.2.1.1.3.0|67|123456789"
    yield "1.3.6.1.2.1.1.4.0|4|netops@example.net"
    yield "1.3.6.1.2.1.1.5.0|4|bench-switch"
    yield "1.3.6.1.2.1.1.6.0|4|lab rack 7"
    yield "1.3.6.1.2.1.1.7.0|2|6"


def interface_lines():
    yield "1.3.6.1.2.1.2.1.0|2|%d" % (PORTS + len(ADDRESSES))
    yield "1.3.6.1.2.1.31.1.5.0|67|4711"
    yield from benchlib.if_mib_lines(PORTS)
    # The routed interfaces the addresses live on (VLAN interfaces, not ports).
    for _, idx, _ in ADDRESSES:
        yield f"{benchlib.IF}.1.{idx}|2|{idx}"
        yield f"{benchlib.IF}.2.{idx}|4|Vlan{idx}"
        yield f"{benchlib.IF}.3.{idx}|2|53"
    for i in range(1, PORTS + 1):
        yield f"1.3.6.1.2.1.10.7.2.1.19.{i}|2|3"


def address_lines():
    for col in (1, 2, 3):
        for addr, idx, mask in ADDRESSES:
            value = {1: f"64|{addr}", 2: f"2|{idx}", 3: f"64|{mask}"}[col]
            yield f"1.3.6.1.2.1.4.20.1.{col}.{addr}|{value}"


def lldp_lines():
    yield f"{LLDP}.2.1.0|67|5042"
    yield f"{LLDP}.3.1.0|2|4"
    yield f"{LLDP}.3.2.0|4x|020a0b0c0001"
    yield f"{LLDP}.3.3.0|4|bench-switch"
    yield f"{LLDP}.3.4.0|4|Bench Networks BS-48"
    for i in range(1, PORTS + 1):
        yield f"{LLDP}.3.7.1.2.{i}|2|5"
    for i in range(1, PORTS + 1):
        yield f"{LLDP}.3.7.1.3.{i}|4x|{hex_text(f'Gi0/{i}')}"
    for i in range(1, PORTS + 1):
        yield f"{LLDP}.3.7.1.4.{i}|4|port {i}"
    rows = [(0, port, 1) for port in range(1, NEIGHBOURS + 1)]
    columns = {
        4: lambda p: "2|4",  # chassis id subtype: MAC address
        5: lambda p: "4x|02aa%08x" % p,
        6: lambda p: "2|5",  # port id subtype: interface name
        7: lambda p: f"4x|{hex_text(f'Gi1/0/{p}')}",
        8: lambda p: f"4|uplink of access switch {p}",
        9: lambda p: f"4|edge-{p:02d}",
        10: lambda p: "4|Bench Networks BS-24 edge switch",
    }
    for col, value in columns.items():
        for t, port, idx in rows:
            yield f"{LLDP}.4.1.1.{col}.{t}.{port}.{idx}|{value(port)}"


def host_resources_lines():
    for cpu in (196608, 196609):
        yield f"1.3.6.1.2.1.25.3.3.1.2.{cpu}|2|{17 if cpu % 2 else 9}"
    storage = [(1, "1.3.6.1.2.1.25.2.1.2", "Physical memory", 1024, 2097152, 1048576),
               (2, "1.3.6.1.2.1.25.2.1.4", "/", 4096, 1048576, 262144)]
    for col in (1, 2, 3, 4, 5, 6):
        for idx, kind, descr, unit, size, used in storage:
            value = {1: f"2|{idx}", 2: f"6|{kind}", 3: f"4|{descr}", 4: f"2|{unit}", 5: f"2|{size}",
                     6: f"2|{used}"}[col]
            yield f"1.3.6.1.2.1.25.2.3.1.{col}.{idx}|{value}"


def oid_key(line):
    return tuple(int(c) for c in line.split("|", 1)[0].split("."))


def lines():
    everything = [*system_lines(), *interface_lines(), *address_lines(), *lldp_lines(), *host_resources_lines()]
    return sorted(everything, key=oid_key)


def write(path):
    with open(path, "w") as f:
        for line in lines():
            f.write(line + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write(sys.argv[1])
