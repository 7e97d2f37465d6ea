#!/usr/bin/python3
"""Served routes of two torvo-router-server binaries side by side, for bench/route_ab.sh.

Usage: route_ab.py ROUNDS NAME1 SERVER1 NAME2 SERVER2 OVERLAY CHARGERS EXTENT_DEG PHASE...
  PHASE: LABEL=GRAPH,CASE[,CASE...] (a lattice from 45° N, 5° E, EXTENT_DEG wide)
  CASE:  KIND:KM:TRIPS[:SOC] with KIND plan (PlanRoute) or v2 (PlanRouteV2 leaving with SOC %)

Per phase both servers are started together on GRAPH (with OVERLAY and CHARGERS) and
answer, one call at a time over one connection each, every trip of every case once per
round: each request goes to both servers right after each other, the first server first
in even rounds and second in odd ones. A trip is TRIPS seeded random trips of KM
kilometres (great circle) inside the area. Before the timed rounds every trip is asked
once of each server (the answers then come from pages already faulted in, as on a server
that has answered for a while). Times are the client's wall clock per call. Every answer
is compared byte for byte (the serialized response) with the other server's answer to the
same request. Prints per case the median time of each server, the ratio of the second
over the first (of the medians, and the median of the ratios per request, which a load
that changes during the run disturbs less), how many answers were found and how many
differed; OUTPUT_MEDIANS (an
environment variable naming a file) receives the medians as lines "CASE NAME MS".
"""
import os
import random
import statistics
import sys
import tempfile
import time

import grpc

from server_process import ServerProcess, clean_up
from torvo_grpc import pb, plan_route_request, plan_route_v2_request, trip_points

SERVICE = "/torvo_router.TorvoEvRoutingService/"
LAT0, LON0 = 45.0, 5.0

rounds = int(sys.argv[1])
servers = [(sys.argv[2], sys.argv[3]), (sys.argv[4], sys.argv[5])]
overlay, chargers, extent = sys.argv[6], sys.argv[7], float(sys.argv[8])
phases = []
for spec in sys.argv[9:]:
    head, *cases = spec.split(",")
    label, graph = head.split("=", 1)
    parsed = []
    for c in cases:
        kind, km, trips, *soc = c.split(":")
        parsed.append((kind, float(km), int(trips), float(soc[0]) if soc else None))
    phases.append((label, graph, parsed))
logdir = tempfile.mkdtemp(prefix="torvo_route_ab_")


class Server(ServerProcess):
    def __init__(self, name, binary, graph):
        self.name = name
        super().__init__(binary, ["--spine-global-graph", graph, "--spine-overlay", overlay, "--charger-overlay",
                                  chargers], os.path.join(logdir, f"{name}.log"))

    def connect(self):
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")
        grpc.channel_ready_future(self.channel).result(timeout=60)
        # Requests go out as bytes and answers come back as bytes: both servers get the
        # same bytes, and their answers are compared as they came.
        self.calls = {m: self.channel.unary_unary(SERVICE + m) for m in ("PlanRoute", "PlanRouteV2")}

    def call(self, method, request):
        t0 = time.perf_counter()
        answer = self.calls[method](request, timeout=600)
        return time.perf_counter() - t0, answer

    def stop(self):
        if hasattr(self, "channel"):
            self.channel.close()
        super().stop()


def case_label(kind, km, soc):
    name = "PlanRoute" if kind == "plan" else "PlanRouteV2"
    text = f"{name} {'~' if km < 10 else ''}{km:g} km"
    return text + (f" from {soc:g} %" if soc is not None else "")


def trips_of(kind, km, count):
    rng = random.Random(f"{kind}:{km}")
    return [trip_points(rng, LAT0, LON0, extent, km, margin=0.1) for _ in range(count)]


def request_bytes(kind, trip, soc):
    """The method and serialized request; built again every round so that its GPS fix stays fresh."""
    if kind == "plan":
        return "PlanRoute", plan_route_request(*trip).SerializeToString()
    return "PlanRouteV2", plan_route_v2_request(*trip, soc).SerializeToString()


def summary(kind, answer):
    """Whether the answer has a route, its message and its length in km."""
    if kind == "plan":
        r = pb.TorvoEvRouteResponse.FromString(answer)
    else:
        r = pb.PlanRouteResponse.FromString(answer)
    return r.success, r.message, r.total_distance_m / 1000


def run_phase(label, graph, cases, rows):
    print(f"\n== {label}: {os.path.basename(graph)}", flush=True)
    started = [Server(n, b, graph) for n, b in servers]
    try:
        for s in started:
            s.wait_listening()
            s.connect()
        work = [(kind, km, soc, trips_of(kind, km, trips)) for kind, km, trips, soc in cases]
        for kind, km, soc, trips in work:  # untimed pass
            for t in trips:
                method, req = request_bytes(kind, t, soc)
                for s in started:
                    s.call(method, req)
        times = {(kind, km, soc): {s.name: [] for s in started} for kind, km, soc, _ in work}
        found = {k: {s.name: 0 for s in started} for k in times}
        differ = {k: 0 for k in times}
        messages = {k: set() for k in times}
        lengths = {k: [] for k in times}
        for r in range(rounds):
            order = started if r % 2 == 0 else started[::-1]
            for kind, km, soc, trips in work:
                key = (kind, km, soc)
                for t in trips:
                    method, req = request_bytes(kind, t, soc)
                    answers = {}
                    for s in order:
                        dt, answers[s.name] = s.call(method, req)
                        times[key][s.name].append(dt)
                    a, b = (answers[s.name] for s in started)
                    differ[key] += a != b
                    for s in started:
                        ok, message, length = summary(kind, answers[s.name])
                        found[key][s.name] += ok
                        if ok:
                            lengths[key].append(length)
                        else:
                            messages[key].add(f"{s.name}: {message}")
        for kind, km, soc, trips in work:
            key = (kind, km, soc)
            med = {n: statistics.median(v) for n, v in times[key].items()}
            (a, _), (b, _) = servers
            paired = statistics.median(y / x for x, y in zip(times[key][a], times[key][b]))
            rows.append((f"{case_label(kind, km, soc)}, {label}", med, paired, len(trips) * rounds,
                         found[key], differ[key], lengths[key], sorted(messages[key])))
            print_row(rows[-1])
    finally:
        for s in started:
            s.stop()


def print_row(row):
    label, med, paired, calls, found, differ, lengths, messages = row
    (a, _), (b, _) = servers
    km = f"route {statistics.median(lengths):.1f} km, " if lengths else ""
    print(f"  {label}: {a} {med[a] * 1e3:.2f} ms, {b} {med[b] * 1e3:.2f} ms, {b} / {a} {med[b] / med[a]:.2f} "
          f"(per request {paired:.2f}); {calls} calls each, {km}found {found[a]} / {found[b]}, "
          f"answers differing {differ}", flush=True)
    for m in messages[:5]:
        print(f"    not found: {m}")


def main():
    (a, _), (b, _) = servers
    for n, binary in servers:
        print(f"{n}: {binary}")
    print(f"{rounds} rounds, the servers alternating; medians of the client's time per call")
    rows = []
    for label, graph, cases in phases:
        run_phase(label, graph, cases, rows)
    w = max(len(r[0]) for r in rows)
    cw = max(12, len(a), len(b)) + 2
    ratio = f"{b} / {a}"
    print(f"\n  {'':<{w}}{a:>{cw}}{b:>{cw}}   {ratio}   per request   answers differing")
    for label, med, paired, calls, _, differ, _, _ in rows:
        print(f"  {label:<{w}}{med[a] * 1e3:>{cw - 3},.2f} ms{med[b] * 1e3:>{cw - 3},.2f} ms   "
              f"{med[b] / med[a]:>{len(ratio)}.2f}   {paired:>11.2f}   {differ} of {calls}")
    out = os.environ.get("OUTPUT_MEDIANS")
    if out:
        with open(out, "w") as f:
            for label, med, *_ in rows:
                for n in (a, b):
                    f.write(f"{label}\t{n}\t{med[n] * 1e3:.3f}\n")
    if any(r[5] for r in rows):
        sys.exit(1)


try:
    main()
finally:
    clean_up(logdir)
