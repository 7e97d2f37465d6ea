#!/usr/bin/python3
"""Long PlanRoute trips over separate gRPC connections, for bench/server_memory.sh.

Usage: long_routes.py PORT LAT0 LON0 EXTENT_DEG KM CONNECTIONS ROUTES
(KM: a distance, or a range MIN-MAX each trip draws its distance from)

Every connection (a channel of its own, not sharing its subchannel) sends
ROUTES ÷ CONNECTIONS PlanRoute requests one after the other, all connections at once;
the first round starts together. Each trip runs KM kilometres (great circle) in a
random direction between points of the area [LAT0, LAT0 + EXTENT_DEG] ×
[LON0, LON0 + EXTENT_DEG]; the trips depend only on their number. Prints the number of
answers with success, and the median and largest time per route.
"""
import random
import sys
import threading
import time

import grpc

from torvo_grpc import pb_grpc, plan_route_request, trip_points

port = int(sys.argv[1])
lat0, lon0, extent = map(float, sys.argv[2:5])
km_low, _, km_high = sys.argv[5].partition("-")
km_low = float(km_low)
km_high = float(km_high) if km_high else None
connections, routes = int(sys.argv[6]), int(sys.argv[7])


def trip(k):
    """Start and end of trip k: KM apart, both at least 0.05° inside the area."""
    rng = random.Random(k)
    km = km_low if km_high is None else rng.uniform(km_low, km_high)
    return trip_points(rng, lat0, lon0, extent, km)


lock = threading.Lock()
ok, failed, times = 0, [], []
start = threading.Barrier(connections)


def connection(c):
    global ok
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)]) as ch:
        stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
        grpc.channel_ready_future(ch).result(timeout=60)
        start.wait()
        for k in range(c, routes, connections):
            t0 = time.monotonic()
            r = stub.PlanRoute(plan_route_request(*trip(k)), timeout=600)
            dt = time.monotonic() - t0
            with lock:
                times.append(dt)
                if r.success:
                    ok += 1
                else:
                    failed.append(r.message)


threads = [threading.Thread(target=connection, args=(c,)) for c in range(connections)]
for t in threads:
    t.start()
for t in threads:
    t.join()
times.sort()
print(f"{ok} of {routes} routes found over {connections} connections; per route median "
      f"{1e3 * times[len(times) // 2]:.0f} ms, largest {1e3 * times[-1]:.0f} ms")
for m in sorted(set(failed)):
    print(f"  not found: {m}")
