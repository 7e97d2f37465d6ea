"""The gRPC stubs of proto/torvo_router.proto and PlanRoute requests, for the bench scripts.

The stubs are generated with Debian's protoc and grpc_python_plugin into a temporary
folder when the module is imported.
"""
import importlib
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
