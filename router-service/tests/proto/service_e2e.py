#!/usr/bin/python3
"""Client scenarios for the routing service's gRPC dispatch (run by
torvo_ev_routing_service_server_test), on the helpers of the transport's scenarios.

Usage: service_e2e.py <scenario> <port>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "grpc-h2", "tests"))
import grpc_e2e  # noqa: E402
from grpc_e2e import (GRPC, PORT, call, check, eq, expect_ok, expect_status_only, frame,  # noqa: E402,F401
                      grpc_error, status_headers)

# ---- routing service dispatch (a test implementation behind TorvoEvRoutingServiceServer)

SVC = "/torvo_router.TorvoEvRoutingService/"


def stubs():
    import importlib
    import shutil
    import subprocess
    import tempfile
    proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "proto")
    out = tempfile.mkdtemp(prefix="grpc_e2e_")
    try:
        subprocess.run(["/usr/bin/protoc", "-I" + proto_dir, "-I/usr/include", "--python_out=" + out,
                        "--grpc_python_out=" + out, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                        os.path.join(proto_dir, "torvo_router.proto")], check=True)
        sys.path.insert(0, out)
        return importlib.import_module("torvo_router_pb2"), importlib.import_module("torvo_router_pb2_grpc")
    finally:
        import atexit
        atexit.register(shutil.rmtree, out, True)


def svc_grpcio():
    import grpc
    pb, pb_grpc = stubs()
    with grpc.insecure_channel(f"127.0.0.1:{PORT}") as ch:
        stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
        r = stub.PlanRoute(pb.TorvoEvRouteRequest(waypoints=[pb.TorvoWaypoint(latitude=48.5, label="Home")],
                                                  vehicle_can_snapshot_unix_ms=7), timeout=20)
        eq((r.success, r.message, r.total_distance_m, list(r.osm_node_ids)), (True, "Home", 48.5, [7, -1]),
           "PlanRoute answer")
        eq(grpc_error(stub.PlanRoute, pb.TorvoEvRouteRequest(), timeout=20),
           (grpc.StatusCode.INVALID_ARGUMENT, "waypoints required"), "PlanRoute status")
        r = stub.PlanRouteV2(pb.PlanRouteRequest(destination=pb.PlanRouteWaypoint(label="Ziel"),
                                                 waypoints=[pb.PlanRouteWaypoint(), pb.PlanRouteWaypoint()]),
                             timeout=20)
        eq((r.message, list(r.warnings)), ("Ziel", ["2 waypoints"]), "PlanRouteV2 answer")
        route = pb.PlanRouteResponse(legs=[pb.RouteLeg(), pb.RouteLeg(), pb.RouteLeg()])
        updates = list(stub.StartNavigation(pb.StartNavigationRequest(initial_route=route), timeout=20))
        eq([(u.status, u.message) for u in updates], [(i, f"update {i}") for i in range(3)], "navigation updates")
        eq(grpc_error(lambda: list(stub.StartNavigation(pb.StartNavigationRequest(), timeout=20))),
           (grpc.StatusCode.INVALID_ARGUMENT, "initial_route required"), "StartNavigation status")
        eq(grpc_error(stub.UpdateWaypoints, pb.UpdateWaypointsRequest(), timeout=20),
           (grpc.StatusCode.UNIMPLEMENTED, "UpdateWaypoints is not implemented"), "UpdateWaypoints status")
        stub.StopNavigation(pb.StopNavigationRequest(), timeout=20)


def svc_raw():
    pb, _ = stubs()
    st = call((SVC + "StopNavigation").encode(), frame(b""))
    expect_ok(st, b"\0\0\0\0\0", "StopNavigation answers one empty frame")
    # UpdateWaypoints decodes its request before the operation answers.
    st = call((SVC + "UpdateWaypoints").encode(), frame(b"\x0a\x05\x09"))
    eq(st["headers"][:3], [*GRPC, (b"grpc-status", b"13")], "malformed UpdateWaypointsRequest")
    msg = dict(st["headers"]).get(b"grpc-message", b"")
    check(msg.startswith(b"failed%20to%20decode%20Protobuf%20message:%20"), f"decoder text, got {msg!r}")
    fallback = [(b":status", b"200"), (b"grpc-status", b"12"), (b"content-type", b"application/grpc")]
    for path in [SVC + "planRoute", SVC + "PlanRoute/", "/torvo_router.TorvoEvRoutingServic/PlanRoute",
                 "/other.TorvoEvRoutingService/PlanRoute", SVC, SVC + "PlanRouteV3"]:
        st = call(path.encode(), frame(b""))
        eq(st["headers"], fallback, f"fallback for {path}")
    req = pb.TorvoEvRouteRequest(waypoints=[pb.TorvoWaypoint(label="Q")]).SerializeToString()
    st = call((SVC + "PlanRoute?trace=1").encode(), frame(req))
    eq(st["trailers"], [(b"grpc-status", b"0")], "query after the method path is ignored")
    r = pb.TorvoEvRouteResponse()
    r.ParseFromString(st["data"][5:])
    eq(r.message, "Q", "PlanRoute answer over raw HTTP/2")
    # A status message with spaces goes out with %20.
    st = call((SVC + "StartNavigation").encode(), frame(b""))
    expect_status_only(st, status_headers(3, b"initial_route%20required"), "StartNavigation status answer")


if __name__ == "__main__":
    globals()[sys.argv[1]]()
    if grpc_e2e.failures:
        print(f"{len(grpc_e2e.failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("ok")
