#!/usr/bin/python3
"""Long PlanRoute trips over separate gRPC connections, for bench/server_memory.sh.

Usage: long_routes.py PORT LAT0 LON0 EXTENT_DEG KM CONNECTIONS ROUTES

Every connection (a channel of its own, not sharing its subchannel) sends
ROUTES ÷ CONNECTIONS PlanRoute requests one after the other, all connections at once;
the first round starts together. Each trip runs KM kilometres (great circle) in a
random direction between points of the area [LAT0, LAT0 + EXTENT_DEG] ×
[LON0, LON0 + EXTENT_DEG]; the trips depend only on their number. Prints the number of
answers with success, and the median and largest time per route.
"""
import importlib
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import grpc

port = int(sys.argv[1])
lat0, lon0, extent, km = map(float, sys.argv[2:6])
connections, routes = int(sys.argv[6]), int(sys.argv[7])

proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")
stubs = tempfile.mkdtemp(prefix="long_routes_")
try:
    subprocess.run(["/usr/bin/protoc", "-I" + proto_dir, "-I/usr/include", "--python_out=" + stubs,
                    "--grpc_python_out=" + stubs, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    os.path.join(proto_dir, "torvo_router.proto")], check=True)
    sys.path.insert(0, stubs)
    pb = importlib.import_module("torvo_router_pb2")
    pb_grpc = importlib.import_module("torvo_router_pb2_grpc")
finally:
    shutil.rmtree(stubs, True)


def trip(k):
    """Start and end of trip k: KM apart, both at least 0.05° inside the area."""
    rng = random.Random(k)
    margin = 0.05
    while True:
        lat1 = rng.uniform(lat0 + margin, lat0 + extent - margin)
        lon1 = rng.uniform(lon0 + margin, lon0 + extent - margin)
        bearing = rng.uniform(0, 2 * math.pi)
        d = km / 6371.0088
        p1, l1 = math.radians(lat1), math.radians(lon1)
        p2 = math.asin(math.sin(p1) * math.cos(d) + math.cos(p1) * math.sin(d) * math.cos(bearing))
        l2 = l1 + math.atan2(math.sin(bearing) * math.sin(d) * math.cos(p1), math.cos(d) - math.sin(p1) * math.sin(p2))
        lat2, lon2 = math.degrees(p2), math.degrees(l2)
        if lat0 + margin <= lat2 <= lat0 + extent - margin and lon0 + margin <= lon2 <= lon0 + extent - margin:
            return (lat1, lon1), (lat2, lon2)


def request(k):
    (lat1, lon1), (lat2, lon2) = trip(k)
    now = time.time_ns() // 1_000_000
    return pb.TorvoEvRouteRequest(
        current_position=pb.TorvoCurrentPosition(latitude=lat1, longitude=lon1, fix_time_unix_ms=now),
        waypoints=[pb.TorvoWaypoint(latitude=lat2, longitude=lon2)], vehicle_can_snapshot_unix_ms=now)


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
            r = stub.PlanRoute(request(k), timeout=600)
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
