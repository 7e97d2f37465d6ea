#!/usr/bin/python3
"""A scriptable stand-in for the vehicle's compute node, for the telemetry client tests.

Serves navigation.GpsService/StreamGps and
navigation.VehicleTelemetryService/StreamVehicleTelemetry with grpcio on 127.0.0.1.
The test drives it through stdin, one JSON object per line, and reads its events from
stdout, one line each:

  events:   "listening <port>", "call <svc> <request hex>", "done <svc>",
            "stopped", "ok <cmd>", "error <text>"
  commands: {"cmd": "send", "svc": "gps"|"telemetry", "msg": {...proto fields...}}
            {"cmd": "send_raw", "svc": ..., "hex": "..."}
            {"cmd": "send_blob", "svc": ..., "size": N, "count": K}  (K messages of N bytes,
                                                                   byte i of message j = (i+j)%251)
            {"cmd": "end", "svc": ...}                  return OK after what is queued
            {"cmd": "abort", "svc": ..., "code": "UNAVAILABLE", "details": "..."}
            {"cmd": "refuse", "svc": ..., "code": ..., "details": ...}   refuse later calls
            {"cmd": "accept", "svc": ...}               stop refusing
            {"cmd": "stop"}  /  {"cmd": "start"}        go down / come back on the same port
            {"cmd": "quit"}

Messages are built with stubs generated from proto/navigation.proto by Debian's protoc.
"""

import argparse
import importlib
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
from concurrent import futures

import grpc
from google.protobuf import json_format

SERVICES = {
    "gps": ("navigation.GpsService", "StreamGps", "GpsUpdate"),
    "telemetry": ("navigation.VehicleTelemetryService", "StreamVehicleTelemetry", "VehicleTelemetryUpdate"),
}

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def load_messages(proto_dir):
    out = tempfile.mkdtemp(prefix="fake_compute_node_")
    subprocess.run(["protoc", "-I" + proto_dir, "-I/usr/include", "--python_out=" + out,
                    os.path.join(proto_dir, "navigation.proto")], check=True)
    sys.path.insert(0, out)
    return importlib.import_module("navigation_pb2")


class Node:
    def __init__(self, pb, port):
        self.pb = pb
        self.port = port
        self.server = None
        self.lock = threading.Lock()
        self.active = {}   # svc -> queue of the latest call
        self.refuse = {}   # svc -> (code, details)

    def handler(self, svc):
        def stream(request, context):
            q = queue.Queue()
            with self.lock:
                self.active[svc] = q
                refusal = self.refuse.get(svc)
            context.add_callback(lambda: emit("done " + svc))
            emit("call %s %s" % (svc, request.hex()))
            if refusal:
                context.abort(getattr(grpc.StatusCode, refusal[0]), refusal[1])
            # Answer the call at once, as a compute node does; grpcio would otherwise
            # hold the response headers back until the first message.
            context.send_initial_metadata(())
            while True:
                try:
                    kind, payload = q.get(timeout=0.05)
                except queue.Empty:
                    if not context.is_active():
                        return
                    continue
                if kind == "msg":
                    yield payload
                elif kind == "end":
                    return
                elif kind == "abort":
                    context.abort(getattr(grpc.StatusCode, payload[0]), payload[1])
        return stream

    def start(self):
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        for svc, (service, method, _) in SERVICES.items():
            handler = grpc.unary_stream_rpc_method_handler(self.handler(svc))
            server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, {method: handler}),))
        self.port = server.add_insecure_port("127.0.0.1:%d" % self.port)
        server.start()
        self.server = server
        emit("listening %d" % self.port)

    def stop(self):
        if self.server is not None:
            self.server.stop(None).wait()
            self.server = None
        with self.lock:
            self.active.clear()
        emit("stopped")

    def queue_for(self, svc):
        with self.lock:
            return self.active.get(svc)

    def message_bytes(self, svc, fields):
        cls = getattr(self.pb, SERVICES[svc][2])
        return json_format.ParseDict(fields, cls()).SerializeToString()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    node = Node(load_messages(args.proto_dir), args.port)
    node.start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd["cmd"]
        svc = cmd.get("svc")
        try:
            if op == "quit":
                break
            if op == "stop":
                node.stop()
                continue
            if op == "start":
                node.start()
                continue
            if op == "refuse":
                with node.lock:
                    node.refuse[svc] = (cmd["code"], cmd["details"])
            elif op == "accept":
                with node.lock:
                    node.refuse.pop(svc, None)
            else:
                q = node.queue_for(svc)
                if q is None:
                    emit("error no call on " + svc)
                    continue
                if op == "send":
                    q.put(("msg", node.message_bytes(svc, cmd["msg"])))
                elif op == "send_raw":
                    q.put(("msg", bytes.fromhex(cmd["hex"])))
                elif op == "send_blob":
                    size = cmd["size"]
                    for j in range(cmd["count"]):
                        q.put(("msg", bytes((i + j) % 251 for i in range(size))))
                elif op == "end":
                    q.put(("end", None))
                elif op == "abort":
                    q.put(("abort", (cmd["code"], cmd["details"])))
                else:
                    emit("error unknown command " + op)
                    continue
            emit("ok " + op)
        except Exception as e:  # report and keep serving
            emit("error %s" % e)
    if node.server is not None:
        node.server.stop(None)


if __name__ == "__main__":
    main()
