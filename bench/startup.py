#!/usr/bin/python3
"""Start-up figures of two torvo-router-server binaries side by side, for bench/startup.sh.

Usage: startup.py RUNS ROUTES NAME1 SERVER1 NAME2 SERVER2 NETWORK...
  NETWORK: LABEL,GRAPH,OVERLAY,EXTENT_DEG (a lattice from 45° N, 5° E, EXTENT_DEG wide)

For each network, RUNS times, both servers one after the other (no charger list,
--allow-missing-can):
  - start → listening: from just before the process is started until its port accepts
    a connection (polled every millisecond), and the CPU time the process used until
    then (less sensitive to a busy machine); RssAnon once it has been listening idle
    for a second;
  - a second start, for start → first route: a gRPC client connects as soon as the
    port is open and sends one PlanRoute between two fixed points about 330 km apart.
After the last run's first route, that server also answers ROUTES random trips of
30–330 km over 8 connections (long_routes.py) and, after 10 s idle (the pooled search
state's release), its RssAnon is read. Prints the medians side by side, the second
server over the first as a ratio, and RssAnon differences in bytes per edge.
"""
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import grpc

from server_process import ServerProcess, clean_up
from torvo_grpc import pb_grpc, plan_route_request

# The first route: two fixed points of every network (all start at 45° N, 5° E).
ROUTE_FROM, ROUTE_TO = (45.6, 5.6), (47.7, 8.7)
IDLE_AFTER_START_S = 1.0
IDLE_AFTER_ROUTES_S = 10.0
CONNECTIONS = 8

here = os.path.dirname(os.path.abspath(__file__))
runs, routes = int(sys.argv[1]), int(sys.argv[2])
servers = [(sys.argv[3], sys.argv[4]), (sys.argv[5], sys.argv[6])]
networks = []
for spec in sys.argv[7:]:
    label, graph, overlay, extent = spec.split(",")
    networks.append((label, graph, overlay, float(extent)))
logdir = tempfile.mkdtemp(prefix="torvo_startup_")


def great_circle_km(a, b):
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dl = math.radians(b[1] - a[1])
    h = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * 6371.0088 * math.asin(math.sqrt(h))


def cpu_seconds(pid):
    """User + system CPU time of a process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_anon_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no RssAnon in /proc/PID/status")


class Server(ServerProcess):
    """One server process on a network; the clock starts just before it is started."""

    def __init__(self, binary, graph, overlay):
        super().__init__(binary, ["--spine-global-graph", graph, "--spine-overlay", overlay, "--allow-missing-can"],
                         os.path.join(logdir, "server.log"))


def graph_counts(path):
    with open(path, "rb") as f:
        header = f.read(16)
    return struct.unpack_from("<II", header, 8)


def warm(paths):
    """Reads the files once so that every start finds them in the page cache."""
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


def measure(binary, graph, overlay, extent, with_routes):
    out = {}
    s = Server(binary, graph, overlay)
    try:
        out["listen"] = s.wait_listening()
        out["listen_cpu"] = cpu_seconds(s.proc.pid)
        time.sleep(IDLE_AFTER_START_S)
        out["anon_start"] = rss_anon_bytes(s.proc.pid)
    finally:
        s.stop()

    s = Server(binary, graph, overlay)
    try:
        s.wait_listening()
        with grpc.insecure_channel(f"127.0.0.1:{s.port}") as ch:
            r = pb_grpc.TorvoEvRoutingServiceStub(ch).PlanRoute(plan_route_request(ROUTE_FROM, ROUTE_TO), timeout=600)
        out["route"] = s.since_start()
        if not r.success:
            out["route_failed"] = r.message
        if with_routes:
            done = subprocess.run(["/usr/bin/python3", os.path.join(here, "long_routes.py"), str(s.port), "45", "5",
                                   str(extent), "30-330", str(CONNECTIONS), str(routes)],
                                  check=True, capture_output=True, text=True)
            out["routes_summary"] = done.stdout.strip()
            time.sleep(IDLE_AFTER_ROUTES_S)
            out["anon_routes"] = rss_anon_bytes(s.proc.pid)
    finally:
        s.stop()
    return out


def mib(b):
    return f"{b / 1048576:,.1f} MiB" if b < 100 * 1048576 else f"{b / 1048576:,.0f} MiB"


def main():
    names = [n for n, _ in servers]
    km = great_circle_km(ROUTE_FROM, ROUTE_TO)
    for n, b in servers:
        print(f"{n}: {b}")
    print(f"medians of {runs} starts each, interleaved; first route {ROUTE_FROM} → {ROUTE_TO} ({km:.0f} km); "
          f"then {routes} trips of 30–330 km over {CONNECTIONS} connections and {IDLE_AFTER_ROUTES_S:.0f} s idle")
    for label, graph, overlay, extent in networks:
        nodes, edges = graph_counts(graph)
        print(f"\n== {label}: {os.path.basename(graph)} ({nodes:,} nodes, {edges:,} edges)", flush=True)
        warm([graph, overlay])
        results = {n: [] for n in names}
        for run in range(runs):
            for n, b in servers:
                results[n].append(measure(b, graph, overlay, extent, with_routes=(run == runs - 1)))
        med = {n: {k: statistics.median(r[k] for r in results[n]) for k in ("listen", "listen_cpu", "anon_start", "route")}
               for n in names}
        a, b = names
        w = max(14, *(len(n) for n in names))
        print(f"  {'':<40}{a:>{w}}{b:>{w}}   {b} / {a}")

        def row(title, va, vb, fmt, compare):
            print(f"  {title:<40}{fmt(va):>{w}}{fmt(vb):>{w}}   {compare(va, vb)}")

        ms = lambda s: f"{s * 1e3:,.0f} ms"
        ratio = lambda x, y: f"{y / x:.2f}×"
        per_edge = lambda x, y: f"{(y - x) / edges:+.2f} B per edge"
        row("start → listening", med[a]["listen"], med[b]["listen"], ms, ratio)
        row("  its CPU time (user + system)", med[a]["listen_cpu"], med[b]["listen_cpu"], ms, ratio)
        row("RssAnon after start-up", med[a]["anon_start"], med[b]["anon_start"], mib, per_edge)
        row(f"start → first {km:.0f} km route answered", med[a]["route"], med[b]["route"], ms, ratio)
        last = {n: results[n][-1] for n in names}
        row(f"RssAnon after {routes} routes, {IDLE_AFTER_ROUTES_S:.0f} s idle", last[a]["anon_routes"],
            last[b]["anon_routes"], mib, per_edge)
        for n in names:
            print(f"  {n} routes: " + last[n]["routes_summary"].replace("\n", "\n    "))
            for m in sorted({r["route_failed"] for r in results[n] if "route_failed" in r}):
                print(f"  {n}: first route not found: {m}")


try:
    main()
finally:
    clean_up(logdir)
