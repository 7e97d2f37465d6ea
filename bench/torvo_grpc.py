"""The gRPC stubs of proto/torvo_router.proto, PlanRoute requests and trips, for the bench scripts.

The stubs are generated with Debian's protoc and grpc_python_plugin into a temporary
folder when the module is imported.
"""
import importlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

_proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")
_stubs = tempfile.mkdtemp(prefix="torvo_grpc_")
try:
    subprocess.run(["/usr/bin/protoc", "-I" + _proto_dir, "-I/usr/include", "--python_out=" + _stubs,
                    "--grpc_python_out=" + _stubs, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    os.path.join(_proto_dir, "torvo_router.proto")], check=True)
    sys.path.insert(0, _stubs)
    pb = importlib.import_module("torvo_router_pb2")
    pb_grpc = importlib.import_module("torvo_router_pb2_grpc")
finally:
    shutil.rmtree(_stubs, True)
    sys.path.remove(_stubs)


def plan_route_request(start, end):
    """A PlanRoute request from start to end ((lat, lon) each), GPS fix and CAN snapshot of now."""
    now = time.time_ns() // 1_000_000
    return pb.TorvoEvRouteRequest(
        current_position=pb.TorvoCurrentPosition(latitude=start[0], longitude=start[1], fix_time_unix_ms=now),
        waypoints=[pb.TorvoWaypoint(latitude=end[0], longitude=end[1])], vehicle_can_snapshot_unix_ms=now)


def plan_route_v2_request(start, end, soc_percent):
    """A PlanRouteV2 request from start to end ((lat, lon) each) leaving with soc_percent, GPS fix of now."""
    now = time.time_ns() // 1_000_000
    return pb.PlanRouteRequest(
        current_position=pb.TorvoCurrentPosition(latitude=start[0], longitude=start[1], fix_time_unix_ms=now),
        destination=pb.PlanRouteWaypoint(latitude=end[0], longitude=end[1], label="Destination"),
        initial_soc_percent=soc_percent)


def trip_points(rng, lat0, lon0, extent, km, margin=0.05):
    """A trip of km kilometres (great circle) in a random direction between two points of
    the area [lat0, lat0 + extent] × [lon0, lon0 + extent], both at least margin degrees
    inside it, drawn from rng (a random.Random): ((lat, lon), (lat, lon))."""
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
