#!/usr/bin/python3
"""End-to-end checks of the torvo-router-server binary over real sockets on 127.0.0.1.

Usage: server_e2e.py <scenario> --server BIN --data DIR [--demo-data TOOL]

Scenarios (each one CTest entry):
  data        write the demo data set into DIR with TOOL (the fixture of the others)
  startup     command line, start-up failures, log output
  plan_route  PlanRoute prechecks and routing
  plan_v2     PlanRouteV2 validation, simple and forecast answers, forced stops, tolls
  navigation  StartNavigation / StopNavigation / UpdateWaypoints with a fake compute node

Every server this script starts is killed before it exits. Exit status 0 means every
check held; each failed check prints one line.
"""
import argparse
import atexit
import importlib
import json
import math
import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "proto"))
SVC = "/torvo_router.TorvoEvRoutingService/"
# Only reached when something is broken.
PATIENCE = 30.0

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what, flush=True)
    return cond


def eq(actual, expected, what):
    return check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def close(a, b, what, rel=1e-9, abs_tol=1e-6):
    return check(math.isclose(a, b, rel_tol=rel, abs_tol=abs_tol), f"{what}: expected {b!r}, got {a!r}")


# ---------------------------------------------------------------- processes


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def base_env(**extra):
    """The environment of a server: none of its own variables unless given, no colours."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TORVO_ROUTER_") and k not in ("TORVO_LOG", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


_children = []
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a child outlives no driver, even one killed by a CTest timeout.
    _libc.prctl(1, signal.SIGKILL)


def _kill_children():
    for p in _children:
        if p.poll() is None:
            p.kill()
            p.wait()


atexit.register(_kill_children)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


class Lines:
    """Lines of one pipe, collected by a thread."""

    def __init__(self, pipe):
        self.lines = []
        self.cv = threading.Condition()
        self.eof = False
        self.thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self.thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.eof = True
            self.cv.notify_all()

    def wait(self, needle, count=1):
        """The first `count` lines containing `needle` (a text, or a test of a line); fewer when the pipe
        ends first or after PATIENCE. A line the server has written may not have been read yet."""
        test = needle if callable(needle) else (lambda l: needle in l)
        with self.cv:
            self.cv.wait_for(lambda: self.eof or len([l for l in self.lines if test(l)]) >= count, PATIENCE)
            return [l for l in self.lines if test(l)][:count]

    def text(self):
        with self.cv:
            return "".join(l + "\n" for l in self.lines)

    def matching(self, needle):
        with self.cv:
            return [l for l in self.lines if needle in l]


class Server:
    """The server binary as a child process, listening on a free port of 127.0.0.1."""

    def __init__(self, binary, args, env=None, host="127.0.0.1"):
        self.host = host
        self.port = free_port(host)
        self.addr = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.proc = subprocess.Popen([binary, "--listen", self.addr, *args], env=env or base_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        _children.append(self.proc)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def ready(self):
        """Waits for the listening line and an accepted connection; False when the server ended."""
        if not self.out.wait("torvo-router-server listening"):
            return False
        until = time.time() + PATIENCE
        while time.time() < until and self.proc.poll() is None:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def kill(self):
        died = self.proc.poll()
        if died is None:
            self.proc.kill()
        self.proc.wait()
        self.out.thread.join(5)
        self.err.thread.join(5)
        if died is not None and self.out.matching("torvo-router-server listening"):
            # A server that served must never end by itself.
            check(False, f"the server ended by itself with status {died}:\n{self.err.text()[-20000:]}")


def start_server(binary, args, env=None, host="127.0.0.1"):
    """A started server; retries on another port when the chosen one was taken meanwhile."""
    for _ in range(5):
        s = Server(binary, args, env, host)
        if s.ready():
            return s
        s.kill()
        if "Address already in use" not in s.err.text():
            raise RuntimeError("server did not start:\n" + s.out.text() + s.err.text())
    raise RuntimeError("no free port for the server")


def run_to_exit(binary, args, env=None, timeout=PATIENCE):
    """Runs the binary until it exits; (status, stdout, stderr)."""
    p = subprocess.run([binary, *args], env=env or base_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, preexec_fn=_die_with_parent)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


# ---------------------------------------------------------------- data and stubs


def stubs():
    out = tempfile.mkdtemp(prefix="server_e2e_")
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(["/usr/bin/protoc", "-I" + PROTO_DIR, "-I/usr/include", "--python_out=" + out,
                    "--grpc_python_out=" + out, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    os.path.join(PROTO_DIR, "torvo_router.proto")], check=True)
    sys.path.insert(0, out)
    return importlib.import_module("torvo_router_pb2"), importlib.import_module("torvo_router_pb2_grpc")


class Data:
    """The demo data set written by the data scenario, and where things are in it."""

    def __init__(self, directory):
        self.dir = directory
        self.graph = os.path.join(directory, "global_routing_graph.bin")
        self.overlay = os.path.join(directory, "spine_overlay_v1.bin")
        self.chargers = os.path.join(directory, "charger-overlay.json")
        with open(os.path.join(directory, "area.json")) as f:
            area = json.load(f)
        self.lat_min, self.lat_max = area["lat_min"], area["lat_max"]
        self.lon_min, self.lon_max = area["lon_min"], area["lon_max"]
        with open(self.chargers) as f:
            self.charger_records = {c["id"]: c for c in json.load(f)}

    def at(self, fy, fx):
        """The point at fractions (fy, fx) of the area, from its south-west corner."""
        return (self.lat_min + fy * (self.lat_max - self.lat_min), self.lon_min + fx * (self.lon_max - self.lon_min))

    def args(self, chargers=True):
        a = ["--spine-global-graph", self.graph, "--spine-overlay", self.overlay]
        if chargers:
            a += ["--charger-overlay", self.chargers]
        return a


def scenario_data(opts):
    os.makedirs(opts.data, exist_ok=True)
    p = subprocess.run([opts.demo_data, opts.data, "100", "100"], capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        print(p.stdout + p.stderr)
        sys.exit(1)
    m = re.search(r"area\s+lat (\S+)\.\.(\S+) lon (\S+)\.\.(\S+)", p.stdout)
    area = dict(zip(["lat_min", "lat_max", "lon_min", "lon_max"], map(float, m.groups())))
    with open(os.path.join(opts.data, "area.json"), "w") as f:
        json.dump(area, f)
    print(p.stdout, end="")


def grpc_error(fn, *args, **kw):
    import grpc
    try:
        fn(*args, **kw)
    except grpc.RpcError as e:
        return e.code(), e.details()
    return None


def now_ms():
    return time.time_ns() // 1_000_000


def haversine_2r(lat1, lon1, lat2, lon2):
    """Great-circle metres as the navigation session computes them."""
    k = 0.017453292519943295
    h = math.sin((lat2 - lat1) * k * 0.5) ** 2 + \
        math.cos(lat1 * k) * math.cos(lat2 * k) * math.sin((lon2 - lon1) * k * 0.5) ** 2
    return 12742000.0 * math.asin(math.sqrt(h))


# ---------------------------------------------------------------- start-up

USAGE = "Usage: torvo-router-server [OPTIONS]\n\nFor more information, try '--help'.\n"
LISTENING = "INFO torvo_router_server: torvo-router-server listening"
TELEMETRY_STARTED = "INFO torvo_router_server: telemetry subscriber started"
NO_CHARGERS_WARN = ("WARN torvo_router_server: charger overlay path set but file missing; "
                    "continuing without charger stops")


def expect_cli_error(binary, args, env, message, what):
    rc, out, err = run_to_exit(binary, args, env)
    eq(rc, 2, what + ": exit status")
    eq(out, "", what + ": nothing on standard output")
    eq(err, "error: " + message + "\n\n" + USAGE, what + ": standard error")


def scenario_startup(opts):
    binary, data = opts.server, Data(opts.data)
    tmp = tempfile.mkdtemp(prefix="server_e2e_startup_")
    atexit.register(shutil.rmtree, tmp, True)
    closed = f"http://127.0.0.1:{free_port()}"  # a compute node that is not there
    common = ["--compute-node", closed]

    # --help: the help on standard output, exit 0, the options in declaration order.
    rc, out, err = run_to_exit(binary, ["--help"], base_env(TORVO_ROUTER_LISTEN="10.0.0.1:1"))
    eq((rc, err), (0, ""), "--help: exit status and standard error")
    check(out.startswith("Usage: torvo-router-server [OPTIONS]\n\nOptions:\n"), "--help: usage line first")
    names = re.findall(r"^      (--[a-z-]+)", out, re.M)
    eq(names, ["--bundle", "--listen", "--gps-max-age-ms", "--can-max-age-ms", "--allow-missing-can",
               "--distance-only", "--vehicle-yaml", "--vehicle-name", "--config-dir", "--spine-global-graph",
               "--spine-overlay", "--spine-min-trip-km", "--compute-node", "--charger-overlay"], "--help: options")
    check("[env: TORVO_ROUTER_LISTEN=10.0.0.1:1] [default: 0.0.0.0:50052]" in out,
          "--help shows the environment value and the default of --listen")
    check("\x1b" not in out, "--help: no colours when not writing to a terminal")
    rc2, out2, _ = run_to_exit(binary, ["-h"])
    eq(rc2, 0, "-h: exit status")
    check(out2.startswith("Usage: torvo-router-server [OPTIONS]\n"), "-h prints the help")

    # Command-line errors: exit 2, the message, the usage line and the help hint on standard error.
    for args, env, message, what in [
        (["--version"], {}, "unexpected argument '--version' found", "unknown option"),
        (["--allow-missing-can=true"], {},
         "unexpected value 'true' for '--allow-missing-can' found; no more were expected", "flag with a value"),
        (["--gps-max-age-ms", "abc"], {},
         "invalid value 'abc' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in string",
         "abc for a number"),
        (["--spine-min-trip-km", "abc"], {}, None, "abc for the minimum trip length"),
        ([], {"TORVO_ROUTER_CHARGER_OVERLAY": ""},
         "invalid value '' for '--charger-overlay <CHARGER_OVERLAY>' from environment variable "
         "TORVO_ROUTER_CHARGER_OVERLAY: a path must not be empty", "empty path from the environment"),
        (["--listen", "0.0.0.0:1", "--listen", "0.0.0.0:2"], {},
         "the argument '--listen <LISTEN>' cannot be used multiple times", "option given twice"),
    ]:
        if message is None:
            rc, out, err = run_to_exit(binary, args, base_env(**env))
            eq((rc, out), (2, ""), what + ": exit status and standard output")
            check(err.startswith("error: invalid value 'abc' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>'")
                  and err.endswith(USAGE), what + ": standard error, got " + repr(err))
        else:
            expect_cli_error(binary, args, base_env(**env), message, what)

    # Usage lines name the program by the name it was started under.
    alias = os.path.join(tmp, "router-alias")
    os.symlink(os.path.abspath(binary), alias)
    rc, out, err = run_to_exit(alias, ["--nope"])
    eq((rc, err), (2, "error: unexpected argument '--nope' found\n\nUsage: router-alias [OPTIONS]\n\n"
                      "For more information, try '--help'.\n"), "usage under another name")

    # The two required files: exactly this output, no cause.
    for args, what in [([], "no files"), (["--spine-global-graph", data.graph], "no overlay"),
                       (["--spine-overlay", data.overlay], "no graph")]:
        rc, out, err = run_to_exit(binary, common + args)
        eq((rc, err), (1, "Error: --spine-global-graph and --spine-overlay are required\n"), what)
        check(LISTENING not in out, what + ": no listening line")

    # A graph file that is not there: the context message and its two causes.
    missing = os.path.join(tmp, "missing.bin")
    rc, out, err = run_to_exit(binary, common + ["--spine-global-graph", missing, "--spine-overlay", data.overlay])
    eq(rc, 1, "missing graph file: exit status")
    eq(err, f"Error: open global graph {missing}\n\nCaused by:\n"
            f"    0: Failed to open graph file: {missing}\n"
            f"    1: No such file or directory (os error 2)\n", "missing graph file: output")

    # A graph path that is not UTF-8: shown with U+FFFD for each bad stretch.
    odd = os.path.join(tmp, "graph-\udcff\udcfe.bin")  # bytes 0xff 0xfe in the file name
    shown = os.path.join(tmp, "graph-\ufffd\ufffd.bin")
    rc, out, err = run_to_exit(binary, common + ["--spine-global-graph", odd, "--spine-overlay", data.overlay])
    eq((rc, err), (1, f"Error: open global graph {shown}\n\nCaused by:\n"
                      f"    0: Failed to open graph file: {shown}\n"
                      f"    1: No such file or directory (os error 2)\n"), "graph path not UTF-8")

    # A vehicle file that cannot be read, also with the overlay missing: the profile comes first.
    yaml_path = os.path.join(tmp, "nope.yaml")
    rc, out, err = run_to_exit(binary, common + ["--vehicle-yaml", yaml_path, "--spine-global-graph", data.graph])
    eq((rc, err), (1, f"Error: read vehicle YAML {yaml_path}\n\nCaused by:\n    No such file or directory (os error 2)\n"),
       "missing vehicle YAML")

    # A FIFO as the graph or the overlay ends the start-up at once, without waiting for a
    # writer; a device as the vehicle file is read only up to the limit.
    fifo = os.path.join(tmp, "fifo.bin")
    os.mkfifo(fifo)
    for args, expected, what in [
        (["--spine-global-graph", fifo, "--spine-overlay", data.overlay],
         f"Error: open global graph {fifo}\n\nCaused by:\n"
         f"    0: Failed to memory-map graph file\n"
         f"    1: not a regular file\n", "graph a FIFO"),
        (["--spine-global-graph", data.graph, "--spine-overlay", fifo],
         f"Error: open spine overlay {fifo}\n\nCaused by:\n    not a regular file\n", "overlay a FIFO"),
        (["--vehicle-yaml", "/dev/zero"] + data.args(),
         "Error: read vehicle YAML /dev/zero\n\nCaused by:\n"
         "    longer than 1048576 bytes, the limit for a vehicle file\n", "vehicle YAML /dev/zero"),
    ]:
        rc, out, err = run_to_exit(binary, common + args)
        eq((rc, err), (1, expected), what)
        check(LISTENING not in out, what + ": no listening line")

    # Vehicle files that are not YAML end the start-up at once with the reader's position.
    for i, text in enumerate([b",", b"&a ,", b"!e\x1a\n\n/\n>\n?\n"]):
        bad_yaml = os.path.join(tmp, f"hostile-{i}.yaml")
        with open(bad_yaml, "wb") as f:
            f.write(text)
        rc, out, err = run_to_exit(binary, common + ["--vehicle-yaml", bad_yaml] + data.args())
        eq(rc, 1, f"hostile vehicle YAML {text!r}: exit status")
        check(re.fullmatch(rf"Error: parse vehicle YAML {re.escape(bad_yaml)}\n\nCaused by:\n    .* at line \d+, column \d+.*\n",
                           err), f"hostile vehicle YAML {text!r}: output, got {err!r}")
        check(LISTENING not in out, f"hostile vehicle YAML {text!r}: no listening line")

    # Worker threads that cannot all be started: exit 101 with the system's error, after
    # joining the workers that did start (no abort). A limit of two threads for an
    # otherwise idle user lets the first worker start and refuses the second; as root
    # the limit binds only after dropping to such a user.
    if os.cpu_count() >= 2 and shutil.which("prlimit"):
        wrapper = ["prlimit", "--nproc=2"]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            wrapper += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if os.geteuid() != 0 or len(wrapper) > 2:
            p = subprocess.run(wrapper + [binary], env=base_env(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=PATIENCE, preexec_fn=_die_with_parent)
            err = p.stderr.decode("utf-8", "replace")
            eq(p.returncode, 101, f"worker threads refused: exit status (stderr {err!r})")
            check(err.startswith("Failed building the Runtime: ") and "Resource temporarily unavailable" in err,
                  f"worker threads refused: output, got {err!r}")
            check("terminate" not in err, f"worker threads refused: no abort, got {err!r}")

    # A listen address that is not numeric: fails after loading and the telemetry start, before listening.
    rc, out, err = run_to_exit(binary, common + data.args() + ["--listen", "localhost:50052"])
    eq((rc, err), (1, "Error: invalid socket address syntax\n"), "--listen localhost:50052")
    check(TELEMETRY_STARTED in out, "--listen localhost:50052: telemetry started before the address is parsed")
    check("Loaded " in out and " charger records" in out, "--listen localhost:50052: the context was loaded first")
    check(LISTENING not in out, "--listen localhost:50052: no listening line")

    # A charger path that is a directory: it exists, so its loading is tried and fails.
    rc, out, err = run_to_exit(binary, common + data.args(chargers=False) + ["--charger-overlay", tmp,
                                                                          "--listen", "127.0.0.1:0"])
    eq(rc, 1, "charger path a directory: exit status")
    check(err.startswith(f"Error: load charger overlay {tmp}\n\nCaused by:\n"),
          "charger path a directory: output, got " + repr(err))
    check(NO_CHARGERS_WARN not in out, "charger path a directory: no WARN line")
    check(LISTENING not in out, "charger path a directory: no listening line")

    # A port already in use: the listening line, then the transport error with its two causes.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    busy = holder.getsockname()[1]
    try:
        rc, out, err = run_to_exit(binary, common + data.args() + ["--listen", f"127.0.0.1:{busy}"])
    finally:
        holder.close()
    eq(rc, 1, "port in use: exit status")
    eq(err, "Error: transport error\n\nCaused by:\n"
            "    0: error creating server listener: Address already in use (os error 98)\n"
            "    1: Address already in use (os error 98)\n", "port in use: output")
    check(f"{LISTENING} addr=127.0.0.1:{busy}" in out, "port in use: the listening line comes first")

    # A missing charger file: one WARN line with the path, and the server serves.
    # --distance-only with a vehicle file that is not there also starts (no vehicle file is read).
    gone = os.path.join(tmp, "no-chargers.json")
    s = start_server(binary, common + data.args(chargers=False) +
                     ["--charger-overlay", gone, "--distance-only", "--vehicle-yaml", yaml_path])
    try:
        warns = s.out.matching("WARN torvo_router_server:")
        eq(len(warns), 1, "missing charger file: one WARN line of the start-up")
        check(warns and warns[0].endswith(f"{NO_CHARGERS_WARN} path={gone}"), f"WARN line, got {warns!r}")
        check(s.out.matching("No charger overlay file specified; charge stop planning disabled"),
              "missing charger file: the context holds no chargers")
        eq(s.out.matching(LISTENING)[0].split(LISTENING)[1], f" addr={s.addr}", "listening line")
        eq(s.out.matching(TELEMETRY_STARTED)[0].split(TELEMETRY_STARTED)[1], f" compute_node={closed}",
           "telemetry line")
        check(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  ?INFO ", s.out.matching(LISTENING)[0]),
              "log line format: " + s.out.matching(LISTENING)[0])
        import grpc
        pb, pb_grpc = stubs()
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            r = stub.PlanRouteV2(pb.PlanRouteRequest(
                current_position=pb.TorvoCurrentPosition(latitude=data.at(0.3, 0.3)[0], longitude=data.at(0.3, 0.3)[1]),
                destination=pb.PlanRouteWaypoint(latitude=data.at(0.5, 0.4)[0], longitude=data.at(0.5, 0.4)[1],
                                                 label="Depot")), timeout=PATIENCE)
            eq((r.success, r.message, len(r.legs), r.legs[0].end_label if r.legs else None),
               (True, "ok", 1, "Depot"), "the server without chargers answers PlanRouteV2")
        eq(s.err.text(), "", "a serving server writes nothing on standard error")
    finally:
        s.kill()

    # A bracketed IPv6 address; the data paths from the environment; --listen over TORVO_ROUTER_LISTEN;
    # --bundle and --spine-min-trip-km accepted without effect.
    env = base_env(TORVO_ROUTER_SPINE_GLOBAL_GRAPH=data.graph, TORVO_ROUTER_SPINE_OVERLAY=data.overlay,
                   TORVO_ROUTER_LISTEN="localhost:1")
    s = start_server(binary, common + ["--bundle", os.path.join(tmp, "no-bundle"), "--spine-min-trip-km", "1e9"],
                     env, host="::1")
    try:
        check(s.out.matching(f"{LISTENING} addr={s.addr}"), "listening line of an IPv6 address")
        import grpc
        with grpc.insecure_channel(s.addr) as ch:
            code, _ = grpc_error(ch.unary_unary(SVC + "UpdateWaypoints"), b"", timeout=PATIENCE)
            eq(code, grpc.StatusCode.UNIMPLEMENTED, "a call over IPv6")
    finally:
        s.kill()

    # Log output: colours unless NO_COLOR is non-empty; a filter that does not parse means "info".
    listen_fail = common + data.args(chargers=False) + ["--listen", "localhost:1"]
    for env, coloured, info, what in [
        ({"NO_COLOR": ""}, True, True, "NO_COLOR empty"),
        ({"NO_COLOR": None}, True, True, "NO_COLOR unset"),
        ({"NO_COLOR": "1"}, False, True, "NO_COLOR set"),
        ({"TORVO_LOG": "%%not a filter=="}, False, True, "garbage log filter"),
        ({"TORVO_LOG": "warn"}, False, False, "log filter warn"),
    ]:
        rc, out, err = run_to_exit(binary, listen_fail + ["--charger-overlay", gone], base_env(**env))
        eq(rc, 1, what + ": exit status")
        check(("\x1b[" in out) == coloured, f"{what}: colour sequences {'present' if coloured else 'absent'}")
        plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
        check(("torvo_router_server: telemetry subscriber started" in plain) == info,
              f"{what}: INFO lines {'shown' if info else 'filtered out'}")
        check(NO_CHARGERS_WARN.split("WARN ")[1] in plain, what + ": the WARN line is shown")
        check("\x1b" not in err, what + ": no colours on standard error (not a terminal)")


# ---------------------------------------------------------------- PlanRoute

GPS_STALE = "precheck: TorvoRoutePrecheckGpsMissingOrStale"
CAN_STALE = "precheck: TorvoRoutePrecheckCanStaleOrMissing"


def scenario_plan_route(opts):
    import grpc
    binary, data = opts.server, Data(opts.data)
    pb, pb_grpc = stubs()
    closed = f"http://127.0.0.1:{free_port()}"
    gps_limit = 120000
    origin, dest = data.at(0.2, 0.2), data.at(0.6, 0.7)

    def pos(fix, where=origin):
        return pb.TorvoCurrentPosition(latitude=where[0], longitude=where[1], fix_time_unix_ms=fix)

    def wp(where, label=None):
        return pb.TorvoWaypoint(latitude=where[0], longitude=where[1], label=label)

    def outcome(stub, req):
        """("status", code, details) or ("answer", success, precheck_failure, message)."""
        try:
            r = stub.PlanRoute(req, timeout=PATIENCE)
            return ("answer", r.success, r.precheck_failure, r.message)
        except grpc.RpcError as e:
            return ("status", e.code(), e.details())

    PASS = ("status", grpc.StatusCode.INVALID_ARGUMENT, "waypoints must contain at least one destination")
    GPS_FAIL = ("answer", False, 2, GPS_STALE)
    CAN_FAIL = ("answer", False, 1, CAN_STALE)

    def boundary(stub, make, wanted):
        """Sends make(t) with t the client's clock in ms until the server read the same millisecond
        (the only time the boundary is exact), which shows as `wanted`; the other outcome is
        allowed only when the server's clock had moved on. A server off by one never gives `wanted`."""
        until = time.time() + PATIENCE
        for tries in range(1, 5001):
            if time.time() > until:
                break
            t = now_ms()
            got = outcome(stub, make(t))
            if got == wanted:
                print(f"boundary {wanted[-1]!r} seen after {tries} tries")
                return True
            if not check(now_ms() > t, f"outcome {got!r} although the server read the client's millisecond"):
                return False
        return check(False, f"never {wanted!r} in {tries} tries")

    s = start_server(binary, ["--compute-node", closed, "--gps-max-age-ms", str(gps_limit)] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            Req = pb.TorvoEvRouteRequest
            t = now_ms()
            # GPS precheck (with and without waypoints: the precheck comes first).
            eq(outcome(stub, Req(waypoints=[wp(dest)], vehicle_can_snapshot_unix_ms=t)), GPS_FAIL,
               "no current_position")
            eq(outcome(stub, Req()), GPS_FAIL, "empty request")
            eq(outcome(stub, Req(current_position=pos(0), waypoints=[wp(dest)], vehicle_can_snapshot_unix_ms=t)),
               GPS_FAIL, "fix time 0")
            eq(outcome(stub, Req(current_position=pos(-5), vehicle_can_snapshot_unix_ms=t)), GPS_FAIL,
               "negative fix time")
            eq(outcome(stub, Req(current_position=pos(t - gps_limit - 1), vehicle_can_snapshot_unix_ms=t)), GPS_FAIL,
               "fix one millisecond older than the limit, no waypoints: the precheck answer")
            eq(outcome(stub, Req(current_position=pos(t - gps_limit - 1), vehicle_can_snapshot_unix_ms=0)), GPS_FAIL,
               "GPS and CAN both failing: the GPS failure is answered")
            eq(outcome(stub, Req(current_position=pos(t + 60000), vehicle_can_snapshot_unix_ms=t)), PASS,
               "fix 60,000 ms ahead passes; fresh fix without waypoints: INVALID_ARGUMENT")
            eq(outcome(stub, Req(current_position=pos(t + 61000), vehicle_can_snapshot_unix_ms=t)), GPS_FAIL,
               "fix 61 s ahead")
            eq(outcome(stub, Req(current_position=pos(2**63 - 1), vehicle_can_snapshot_unix_ms=t)), GPS_FAIL,
               "fix time at the top of the range (saturating age)")
            boundary(stub, lambda t: Req(current_position=pos(t + 60001), vehicle_can_snapshot_unix_ms=t), GPS_FAIL)
            boundary(stub, lambda t: Req(current_position=pos(t - gps_limit), vehicle_can_snapshot_unix_ms=t), PASS)
            # CAN precheck (required, 300,000 ms by default).
            t = now_ms()
            eq(outcome(stub, Req(current_position=pos(t), waypoints=[wp(dest)])), CAN_FAIL, "CAN missing")
            eq(outcome(stub, Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=0)), CAN_FAIL, "CAN 0")
            eq(outcome(stub, Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=-1)), CAN_FAIL, "CAN negative")
            eq(outcome(stub, Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=t - 300001)), CAN_FAIL,
               "CAN one millisecond older than its limit")
            eq(outcome(stub, Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=t + 61000)), CAN_FAIL,
               "CAN 61 s ahead")
            eq(outcome(stub, Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=t + 60000)), PASS,
               "CAN 60 s ahead")
            boundary(stub, lambda t: Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=t - 300000), PASS)

            # A routed answer.
            t = now_ms()
            one = stub.PlanRoute(Req(current_position=pos(t), waypoints=[wp(dest, "Goal")],
                                     vehicle_can_snapshot_unix_ms=t), timeout=PATIENCE)
            eq((one.success, one.message, one.precheck_failure, one.route_mode), (True, "ok", 0, 3), "routed answer")
            check(len(one.osm_node_ids) >= 2, "routed answer has OSM node ids")
            gc = haversine_2r(*origin, *dest)
            check(gc <= one.total_distance_m < 3 * gc,
                  f"route length {one.total_distance_m} against great-circle {gc}")
            check(one.route_cost > 0 and one.total_energy_wh > 0, "routed answer has a cost and an energy")
            # Three waypoints: routed to the first only, labels ignored.
            three = stub.PlanRoute(Req(current_position=pos(t), vehicle_can_snapshot_unix_ms=t,
                                       waypoints=[wp(dest), wp(data.at(0.9, 0.1), "x"), wp(data.at(0.1, 0.9))]),
                                   timeout=PATIENCE)
            eq(three, one, "three waypoints give the answer of the first alone")
            # A routing failure travels in the answer.
            far = stub.PlanRoute(Req(current_position=pos(t, (10.0, 10.0)), vehicle_can_snapshot_unix_ms=t,
                                     waypoints=[wp(dest)]), timeout=PATIENCE)
            eq((far.success, far.precheck_failure, far.route_mode, far.message, list(far.osm_node_ids),
                far.total_distance_m, far.route_cost),
               (False, 0, 0, "spine-first: no routable global-graph node within 5000 m of start", [], 0.0, 0.0),
               "origin far from every road")
            # UpdateWaypoints: always UNIMPLEMENTED.
            eq(grpc_error(stub.UpdateWaypoints, pb.UpdateWaypointsRequest(
                waypoints=[pb.PlanRouteWaypoint(latitude=1)]), timeout=PATIENCE),
               (grpc.StatusCode.UNIMPLEMENTED, "UpdateWaypoints will be wired once Phase 3 nav session is complete"),
               "UpdateWaypoints")
            # The request is decoded before the status: a malformed one gets INTERNAL with the decoder's text.
            code, details = grpc_error(ch.unary_unary(SVC + "UpdateWaypoints"), b"\x0a\x05\x09", timeout=PATIENCE)
            eq(code, grpc.StatusCode.INTERNAL, "malformed UpdateWaypointsRequest")
            check(details.startswith("failed to decode Protobuf message: "), "decoder text, got " + repr(details))
        # PlanRoute does not log.
        eq(s.out.matching("torvo_router::grpc_service"), [], "PlanRoute writes no log line")
    finally:
        s.kill()

    # --allow-missing-can: no CAN limit and CAN not required, whatever --can-max-age-ms says.
    s = start_server(binary, ["--compute-node", closed, "--allow-missing-can", "--can-max-age-ms", "1"] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            t = now_ms()
            for can, what in [(None, "none"), (0, "0"), (-7, "negative"), (1, "1 (very old)"),
                              (t + 10**9, "far in the future"), (t, "fresh")]:
                eq(outcome(stub, pb.TorvoEvRouteRequest(current_position=pos(t), vehicle_can_snapshot_unix_ms=can)),
                   PASS, "--allow-missing-can, CAN " + what)
            eq(outcome(stub, pb.TorvoEvRouteRequest(current_position=pos(t - gps_limit - 1))), GPS_FAIL,
               "--allow-missing-can keeps the GPS limit")
            r = stub.PlanRoute(pb.TorvoEvRouteRequest(current_position=pos(t), waypoints=[wp(dest)]), timeout=PATIENCE)
            eq((r.success, r.message), (True, "ok"), "--allow-missing-can routes without a CAN time")
    finally:
        s.kill()



# ---------------------------------------------------------------- PlanRouteV2

DEFAULT_TARGET_SOC = 80.0000011920929  # 0.8 as a 32-bit float, times 100
V2_TARGET = "INFO torvo_router::grpc_service: "


def expect_failure(r, message, precheck, what):
    eq((r.success, r.message, r.precheck_failure, r.route_mode), (False, message, precheck, 0), what)
    eq((r.total_distance_m, r.total_time_s, r.total_energy_wh, r.arrival_soc_percent), (0.0, 0.0, 0.0, 0.0),
       what + ": numbers")
    eq((len(r.route_polyline), len(r.legs), len(r.charge_stops), len(r.soc_profile), len(r.osm_node_ids),
        len(r.warnings), len(r.elevation_profile)), (0,) * 7, what + ": lists")


def expect_geometry(r, what):
    """Polyline, node ids and elevation profile belong to one path."""
    eq(len(r.route_polyline), len(r.osm_node_ids), what + ": one polyline point per node")
    check(len(r.osm_node_ids) >= 2, what + ": a path")
    d = [e.distance_m for e in r.elevation_profile]
    check(d == sorted(d), what + ": elevation samples in order of distance")
    check(bool(d) and d[0] == 0.0, what + ": elevation profile starts at 0")


def expect_forecast(r, data, initial_soc, target_soc, what):
    """A forecast answer: legs, stops, SOC profile and totals agree with each other."""
    eq((r.success, r.message, r.precheck_failure, r.route_mode), (True, "ok", 0, 3), what)
    expect_geometry(r, what)
    applied = len(r.legs) - 1  # one leg per applied stop plus the final stretch
    check(0 <= applied <= len(r.charge_stops), f"{what}: {len(r.legs)} legs for {len(r.charge_stops)} stops")
    close(sum(l.distance_m for l in r.legs), r.total_distance_m, what + ": leg distances make the total")
    close(sum(l.energy_wh for l in r.legs), r.total_energy_wh, what + ": leg energies make the total")
    close(sum(l.time_s for l in r.legs) + sum(c.charge_time_s for c in r.charge_stops[:applied]), r.total_time_s,
          what + ": leg times plus charging times make the total time")
    eq(r.legs[0].departure_soc_percent, initial_soc, what + ": departure SOC")
    eq(r.legs[-1].arrival_soc_percent, r.arrival_soc_percent, what + ": arrival SOC of the last leg")
    for i, l in enumerate(r.legs):
        eq((l.start_label, l.end_label), ("", ""), f"{what}: leg {i} labels")
        if i > 0:
            eq(l.departure_soc_percent, target_soc, f"{what}: leg {i} starts at the charge target")
            eq(r.legs[i - 1].arrival_soc_percent, r.charge_stops[i - 1].arrival_soc_percent,
               f"{what}: leg {i - 1} ends with the arrival SOC of stop {i - 1}")
    for i, c in enumerate(r.charge_stops):
        rec = data.charger_records.get(c.station_id)
        if check(rec is not None, f"{what}: stop {i} names a charger of the file ({c.station_id})"):
            eq((c.latitude, c.longitude), (rec["lat"], rec["lon"]), f"{what}: stop {i} at its charger's position")
        eq(c.departure_soc_percent, target_soc, f"{what}: stop {i} departs at the charge target")
        close(c.charge_time_s, c.charge_energy_kwh / c.station_plug_power_kw * 3600 + 120 + 240,
              f"{what}: stop {i} charge time")
        check(c.station_label != "", f"{what}: stop {i} has a label")
    p = [(s.distance_m, s.soc_percent) for s in r.soc_profile]
    eq(p[0], (0.0, initial_soc), what + ": SOC profile starts at the start")
    close(p[-1][0], r.total_distance_m, what + ": SOC profile ends at the end", abs_tol=1e-3)
    eq(p[-1][1], r.arrival_soc_percent, what + ": SOC profile ends at the arrival SOC")
    jumps = [(a, b) for a, b in zip(p, p[1:]) if b[1] > a[1]]
    eq(len(jumps), applied, what + ": the SOC rises only at applied stops")
    for (a, b), c in zip(jumps, r.charge_stops):
        eq((a[0], a[1], b[0], b[1]), (b[0], c.arrival_soc_percent, a[0], target_soc),
           what + ": a jump from the stop's arrival SOC to the target, in place")
    check(all(b[0] >= a[0] for a, b in zip(p, p[1:])), what + ": SOC profile in order of distance")


def scenario_plan_v2(opts):
    import grpc
    binary, data = opts.server, Data(opts.data)
    pb, pb_grpc = stubs()
    closed = f"http://127.0.0.1:{free_port()}"

    def P(a):
        return pb.TorvoCurrentPosition(latitude=a[0], longitude=a[1])

    def W(a, label="", type=0):
        return pb.PlanRouteWaypoint(latitude=a[0], longitude=a[1], label=label, type=type)

    south_west, north_east = data.at(0.05, 0.05), data.at(0.95, 0.95)
    # Along a tolled motorway of the middle country.
    toll_from, toll_to = data.at(0.1, 0.3), data.at(0.1, 0.7)

    # ---- electric vehicle (built-in configuration) with chargers
    s = start_server(binary, ["--compute-node", closed] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            plan = lambda **kw: stub.PlanRouteV2(pb.PlanRouteRequest(**kw), timeout=PATIENCE)
            # Validation: answers, never a status.
            expect_failure(plan(), "missing current_position", 2, "neither position nor destination")
            expect_failure(plan(destination=W(north_east)), "missing current_position", 2, "no current_position")
            expect_failure(plan(current_position=P(south_west)), "missing destination", 0, "no destination")
            r = plan(current_position=P((10.0, 10.0)), destination=W(north_east))
            expect_failure(r, "spine-first: no routable global-graph node within 5000 m of start", 0,
                           "origin far from every road")

            # Plenty of charge: pass 1 only, no stops.
            r = plan(current_position=P(south_west), destination=W(north_east, "NE"), initial_soc_percent=80)
            expect_forecast(r, data, 80.0, DEFAULT_TARGET_SOC, "no stop needed")
            eq((len(r.legs), len(r.charge_stops), list(r.warnings)), (1, 0, []), "no stop needed: one leg")
            no_stop = r

            # Low charge across the area: charging stops, planned twice.
            before = len(s.out.matching("Pass 2 forecast:"))
            r = plan(current_position=P(south_west), destination=W(north_east, "NE"), initial_soc_percent=15)
            expect_forecast(r, data, 15.0, DEFAULT_TARGET_SOC, "low charge")
            check(len(r.charge_stops) >= 1 and len(r.legs) == len(r.charge_stops) + 1,
                  f"low charge: charge stops applied ({len(r.charge_stops)} stops, {len(r.legs)} legs)")
            check(all(not c.is_user_requested for c in r.charge_stops), "low charge: automatic stops only")
            check(r.arrival_soc_percent >= 5.0, f"low charge: arrival {r.arrival_soc_percent} above the reserve")
            check(len(s.out.wait("Pass 2 forecast:", before + 1)) == before + 1, "low charge: a second pass ran")
            n = len(r.charge_stops)
            check(s.out.wait(f"{V2_TARGET}Pass 2: re-routing through {n} waypoints (0 user + {n} charge stops)"),
                  "low charge: the pass-2 line")
            check(s.out.wait(f"{V2_TARGET}Charge planning: 0 forced + {n} automatic = {n} total stops"),
                  "low charge: the planning line")
            check(s.out.wait(lambda l: V2_TARGET in l and
                             re.search(r"Charge planning pass 1: \d+ compatible stations within 5000m corridor$", l)),
                  "low charge: the corridor line")

            # A forced stop (type 1) near the strongest charger around the middle of the diagonal, so
            # that no neighbour merges it away and the stop is applied.
            def power(c):
                offers = c.get("connector_offers") or []
                if offers:
                    return max(o["power_kw"] if isinstance(o, dict) else o[2] for o in offers)
                return max(c.get(k, 0) for k in ("power_kw", "type2_max_kw", "type2_cable_max_kw"))

            def nearest_charger(at):
                return min(data.charger_records.values(),
                           key=lambda c: haversine_2r(at[0], at[1], c["lat"], c["lon"]))

            mid = data.at(0.5, 0.5)
            forced = max((c for c in data.charger_records.values()
                          if haversine_2r(mid[0], mid[1], c["lat"], c["lon"]) < 8000),
                         key=lambda c: (power(c), -haversine_2r(mid[0], mid[1], c["lat"], c["lon"])))
            spot = (forced["lat"] + 0.0005, forced["lon"])
            eq(nearest_charger(spot)["id"], forced["id"], "the forced waypoint is nearest to its charger")
            r = plan(current_position=P(south_west), destination=W(north_east), initial_soc_percent=80,
                     waypoints=[W(spot, "  Lunch stop \t", type=1)])
            expect_forecast(r, data, 80.0, DEFAULT_TARGET_SOC, "forced stop")
            user = [c for c in r.charge_stops if c.is_user_requested]
            eq((len(r.charge_stops), len(r.legs)), (1, 2), "forced stop: applied, the only stop")
            if eq(len(user), 1, "forced stop: one user-requested stop"):
                eq((user[0].station_label, user[0].station_id, user[0].latitude, user[0].longitude),
                   ("Lunch stop", forced["id"], forced["lat"], forced["lon"]),
                   "forced stop: the label trimmed, the charger's id and position")
            check(min(haversine_2r(spot[0], spot[1], q.latitude, q.longitude) for q in r.route_polyline) < 1000,
                  "forced stop: the route passes the waypoint")
            forced_line = r"Forced charge stop 'Lunch stop' at \(%.5f, %.5f\), [0-9.]+ kW, dist [0-9.]+ km$" % (
                forced["lat"], forced["lon"])
            check(s.out.wait(lambda l: V2_TARGET in l and re.search(forced_line, l)), "forced stop: its INFO line")
            check(s.out.wait(f"{V2_TARGET}Charge planning: 1 forced + "), "forced stop: counted as forced")

            # A forced stop whose nearest charger has no usable power: skipped, with its line.
            powerless = [c for c in data.charger_records.values() if power(c) == 0]
            if check(powerless, "the demo data holds a charger without any power"):
                c = powerless[0]
                spot = (c["lat"] + 0.0002, c["lon"])
                eq(nearest_charger(spot)["id"], c["id"], "the powerless waypoint is nearest to its charger")
                r = plan(current_position=P(south_west), destination=W(north_east), initial_soc_percent=80,
                         waypoints=[W(spot, "Nothing here", type=1)])
                eq((r.success, [x.is_user_requested for x in r.charge_stops if x.is_user_requested]), (True, []),
                   "powerless forced stop: no user stop")
                check(s.out.wait(f"{V2_TARGET}Forced charge stop 'Nothing here' skipped: no resolvable power "
                                     f"for charger id {c['id']}"), "powerless forced stop: its INFO line")

            # Toll avoidance: a lower-case key is the upper-case country.
            tolls = lambda avoid: plan(current_position=P(toll_from), destination=W(toll_to), initial_soc_percent=90,
                                       toll_avoidance=pb.TollAvoidance(avoid_tolls=avoid))
            base, lower, upper, off = tolls({}), tolls({"at": True}), tolls({"AT": True}), tolls({"at": False})
            eq(list(lower.osm_node_ids), list(upper.osm_node_ids), "toll key 'at' routes as 'AT'")
            eq(lower.total_distance_m, upper.total_distance_m, "toll key 'at' gives the distance of 'AT'")
            check(list(base.osm_node_ids) != list(upper.osm_node_ids), "avoiding AT tolls changes the route")
            eq(list(off.osm_node_ids), list(base.osm_node_ids), "'at': false keeps the tolled route")
            # The same request twice gives the same answer.
            eq(plan(current_position=P(south_west), destination=W(north_east, "NE"), initial_soc_percent=80), no_stop,
               "a repeated request")
    finally:
        s.kill()

    # ---- a vehicle file: capacity, reserve, charge target, power cap and plugs come from it
    tmp = tempfile.mkdtemp(prefix="server_e2e_v2_")
    atexit.register(shutil.rmtree, tmp, True)
    os.makedirs(os.path.join(tmp, "vehicles"))
    with open(os.path.join(tmp, "vehicles", "van.yaml"), "w") as f:
        f.write("battery_capacity_kwh: 50\nmin_charge_kwh: 5\ncharge_target_pct: 0.9\n"
                "max_charge_power_kw: 40\nplug_types: [ccs, type2]\n")
    target = struct.unpack("f", struct.pack("f", 0.9))[0] * 100.0  # the 32-bit fraction, widened
    s = start_server(binary, ["--compute-node", closed, "--config-dir", tmp, "--vehicle-name", "van"] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            r = stub.PlanRouteV2(pb.PlanRouteRequest(current_position=P(south_west), destination=W(north_east),
                                                     initial_soc_percent=20,
                                                     vehicle_config=pb.VehicleConfig(battery_capacity_kwh=99)),
                                 timeout=PATIENCE)
            expect_forecast(r, data, 20.0, target, "vehicle file")
            check(len(r.legs) >= 2, f"vehicle file: stops applied ({len(r.legs)} legs)")
            check(all(c.station_plug_power_kw <= 40.0 for c in r.charge_stops), "vehicle file: power capped at 40 kW")
            check(r.arrival_soc_percent >= 10.0, f"vehicle file: arrival {r.arrival_soc_percent} above the reserve")
            # The first stretch uses the file's 50 kWh, not the request's 99.
            close(r.legs[0].arrival_soc_percent, 20.0 - r.legs[0].energy_wh / 50000.0 * 100.0,
                  "vehicle file: capacity of the file")
    finally:
        s.kill()

    # ---- plugs that no charger offers: the forecast's warnings reach the answer
    with open(os.path.join(tmp, "odd.yaml"), "w") as f:
        f.write("battery_capacity_kwh: 40\nplug_types: [no_such_plug]\n")
    s = start_server(binary, ["--compute-node", closed, "--vehicle-yaml", os.path.join(tmp, "odd.yaml"),
                              "--vehicle-name", "not-there"] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            r = stub.PlanRouteV2(pb.PlanRouteRequest(current_position=P(south_west), destination=W(north_east),
                                                     initial_soc_percent=12), timeout=PATIENCE)
            expect_forecast(r, data, 12.0, DEFAULT_TARGET_SOC, "no compatible charger")
            eq((len(r.charge_stops), len(r.legs)), (0, 1), "no compatible charger: no stops")
            eq(len(r.warnings), 2, "no compatible charger: two warnings")
            if len(r.warnings) == 2:
                check(re.fullmatch(r"No compatible charger between 0 km and \d+ km; cannot plan charge stop",
                                   r.warnings[0]), "first warning: " + r.warnings[0])
                eq(r.warnings[1], f"Arrival SOC {r.arrival_soc_percent:.1f}% is below threshold 5.0%", "second warning")
            close(r.arrival_soc_percent, 12.0 - r.total_energy_wh / 40000.0 * 100.0, "no compatible charger: arrival")
            check(s.out.wait(f"{V2_TARGET}Charge planning pass 1: 0 compatible stations within 5000m corridor"),
                  "no compatible charger: the corridor line")
    finally:
        s.kill()

    # ---- distance-only: no simulated edges, so the simple answer
    s = start_server(binary, ["--compute-node", closed, "--distance-only"] + data.args())
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            for soc, expected in [(42.5, 42.5), (0.0, 0.0), (-3.0, 0.0)]:
                r = stub.PlanRouteV2(pb.PlanRouteRequest(current_position=P(south_west), destination=W(north_east, "Hut"),
                                                         initial_soc_percent=soc,
                                                         vehicle_config=pb.VehicleConfig(battery_capacity_kwh=1)),
                                     timeout=PATIENCE)
                what = f"distance-only, initial SOC {soc}"
                eq((r.success, r.message, r.precheck_failure, r.route_mode), (True, "ok", 0, 3), what)
                expect_geometry(r, what)
                eq((r.total_energy_wh, r.arrival_soc_percent), (0.0, expected), what + ": no energy, arrival = start")
                eq([(l.distance_m, l.time_s, l.energy_wh, l.departure_soc_percent, l.arrival_soc_percent,
                     l.start_label, l.end_label) for l in r.legs],
                   [(r.total_distance_m, r.total_time_s, 0.0, expected, expected, "", "Hut")], what + ": one leg")
                eq([(x.distance_m, x.soc_percent) for x in r.soc_profile],
                   [(0.0, expected), (r.total_distance_m, expected)], what + ": two SOC samples")
                eq((len(r.charge_stops), len(r.warnings)), (0, 0), what + ": no stops, no warnings")
                check(r.total_distance_m > 0 and r.total_time_s > 0, what + ": distance and time")
    finally:
        s.kill()

    # ---- electric vehicle without chargers: the simple answer over the simulated edges
    s = start_server(binary, ["--compute-node", closed] + data.args(chargers=False))
    try:
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            plan = lambda **kw: stub.PlanRouteV2(pb.PlanRouteRequest(**kw), timeout=PATIENCE)
            r = plan(current_position=P(toll_from), destination=W(toll_to, "Pass"), initial_soc_percent=60)
            what = "no chargers"
            eq((r.success, r.message, r.route_mode, len(r.charge_stops)), (True, "ok", 3, 0), what)
            expect_geometry(r, what)
            cap_wh = 75.0 * 1000.0  # the built-in configuration's capacity
            eq(r.arrival_soc_percent, 60.0 - r.total_energy_wh / cap_wh * 100.0, what + ": arrival SOC")
            eq([(l.departure_soc_percent, l.arrival_soc_percent, l.end_label) for l in r.legs],
               [(60.0, r.arrival_soc_percent, "Pass")], what + ": one leg ending at the destination's label")
            eq(len(r.soc_profile), len(r.osm_node_ids), what + ": a SOC sample per simulated edge and the start")
            eq((r.soc_profile[0].distance_m, r.soc_profile[0].soc_percent), (0.0, 60.0), what + ": first sample")
            close(r.soc_profile[-1].distance_m, r.total_distance_m, what + ": last sample distance", abs_tol=1e-3)
            close(r.soc_profile[-1].soc_percent, r.arrival_soc_percent, what + ": last sample SOC")
            # A speed cap changes times and energies, not the route.
            capped = plan(current_position=P(toll_from), destination=W(toll_to, "Pass"), initial_soc_percent=60,
                          plan_max_speed_kmh=90)
            eq(list(capped.osm_node_ids), list(r.osm_node_ids), "speed cap: same route")
            check(capped.total_time_s > r.total_time_s, "speed cap 90 km/h: longer time on a motorway")
            # Initial SOC 0 and a telemetry stream that delivered nothing: the start is 0 %.
            zero = plan(current_position=P(toll_from), destination=W(toll_to, "Pass"))
            eq(zero.legs[0].departure_soc_percent if zero.legs else None, 0.0, "initial SOC from an empty snapshot")
            eq(zero.arrival_soc_percent, -(zero.total_energy_wh / cap_wh * 100.0), "arrival from 0 %")
    finally:
        s.kill()



# ---------------------------------------------------------------- navigation


class ComputeNode:
    """fake_compute_node.py as a child process, driven through its standard input."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "telemetry", "fake_compute_node.py"),
                                      "--proto-dir", PROTO_DIR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        _children.append(self.proc)
        self.out = Lines(self.proc.stdout)
        line = self.out.wait("listening ")
        if not line:
            raise RuntimeError("fake compute node did not start:\n" + self.out.text())
        self.port = int(line[0].split()[1])
        self.sent = 0

    def send(self, svc, msg):
        self.proc.stdin.write((json.dumps({"cmd": "send", "svc": svc, "msg": msg}) + "\n").encode())
        self.proc.stdin.flush()
        self.sent += 1
        return check(len(self.out.wait("ok send", self.sent)) == self.sent, f"compute node sent {msg!r}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def scenario_navigation(opts):
    import grpc
    binary, data = opts.server, Data(opts.data)
    pb, pb_grpc = stubs()
    node = ComputeNode()
    s = None
    try:
        s = start_server(binary, ["--compute-node", f"http://127.0.0.1:{node.port}"] + data.args())
        check(node.out.wait("call gps") and node.out.wait("call telemetry"), "the server subscribed to both streams")
        with grpc.insecure_channel(s.addr) as ch:
            stub = pb_grpc.TorvoEvRoutingServiceStub(ch)
            origin, dest = data.at(0.3, 0.2), data.at(0.6, 0.5)

            def plan(soc):
                return stub.PlanRouteV2(pb.PlanRouteRequest(
                    current_position=pb.TorvoCurrentPosition(latitude=origin[0], longitude=origin[1]),
                    destination=pb.PlanRouteWaypoint(latitude=dest[0], longitude=dest[1]),
                    initial_soc_percent=soc), timeout=PATIENCE)

            route = plan(80)
            eq((route.success, len(route.charge_stops)), (True, 0), "the route to navigate")
            poly = [(p.latitude, p.longitude) for p in route.route_polyline]
            k = len(poly) // 3
            travelled = sum(haversine_2r(*a, *b) for a, b in zip(poly[:k], poly[1:k + 1]))
            soc_now = 70.0
            node.send("gps", {"position": {"latitude": poly[k][0], "longitude": poly[k][1]}, "speedKmh": 50})
            node.send("telemetry", {"sourceOk": True, "socPercent": soc_now})
            # PlanRouteV2 without an initial SOC starts from the snapshot once the message is in.
            until = time.time() + PATIENCE
            while plan(0).legs[0].departure_soc_percent != soc_now and time.time() < until:
                time.sleep(0.05)
            eq(plan(0).legs[0].departure_soc_percent, soc_now, "PlanRouteV2 takes the SOC of the telemetry snapshot")

            # Calls that change nothing.
            from google.protobuf import empty_pb2
            eq(stub.StopNavigation(pb.StopNavigationRequest(), timeout=PATIENCE), empty_pb2.Empty(),
               "StopNavigation without a session")
            eq(grpc_error(lambda: list(stub.StartNavigation(pb.StartNavigationRequest(), timeout=PATIENCE))),
               (grpc.StatusCode.INVALID_ARGUMENT, "initial_route required"), "StartNavigation without a route")
            eq(grpc_error(stub.UpdateWaypoints, pb.UpdateWaypointsRequest(), timeout=PATIENCE),
               (grpc.StatusCode.UNIMPLEMENTED, "UpdateWaypoints will be wired once Phase 3 nav session is complete"),
               "UpdateWaypoints")
            eq(s.out.matching("Navigation session started"), [], "no session was started by those calls")

            def expect_first(u, what):
                eq((u.status, u.remaining_distance_m, u.remaining_time_s, u.remaining_energy_wh, u.current_soc_percent,
                    u.predicted_arrival_soc_percent, u.message, u.reserved_8, u.HasField("route"), len(u.charge_stops)),
                   (1, route.total_distance_m, route.total_time_s, route.total_energy_wh,
                    route.legs[0].departure_soc_percent, route.arrival_soc_percent, "", 0.0, False, 0), what)

            def expect_progress(u, what):
                L, T, W = route.total_distance_m, route.total_time_s, route.total_energy_wh
                R = max(L - travelled, 0.0)
                f = R / L
                E, U = W * f, W * (1 - f)
                D = route.legs[0].departure_soc_percent
                C = U / max(D - soc_now, 0.1) * 100 if U > 0 and D > 0 else 17600.0
                predicted = soc_now - E / C * 100
                status = 3 if abs(predicted - route.arrival_soc_percent) > 5.0 else 1
                eq((u.status, u.current_soc_percent, u.message, u.HasField("route")), (status, soc_now, "", False),
                   what)
                close(u.remaining_distance_m, R, what + ": remaining distance")
                close(u.remaining_time_s, T * f, what + ": remaining time")
                close(u.remaining_energy_wh, E, what + ": remaining energy")
                close(u.predicted_arrival_soc_percent, predicted, what + ": predicted arrival SOC")

            start = lambda: stub.StartNavigation(pb.StartNavigationRequest(initial_route=route), timeout=PATIENCE)
            first_stream = start()
            expect_first(next(first_stream), "first session: first update")
            # The next one comes from the first 5 s tick, with the vehicle a third along the route.
            expect_progress(next(first_stream), "first session: progress update")

            # A second session ends the first stream (with status OK after what was queued).
            second_stream = start()
            expect_first(next(second_stream), "second session: first update")
            try:
                rest = list(first_stream)
                for u in rest:
                    expect_progress(u, "first session: an update queued before it ended")
                eq(first_stream.code(), grpc.StatusCode.OK, "the first stream ends with status OK")
            except grpc.RpcError as e:
                check(False, f"the first stream ended with {e.code()}: {e.details()}")
            eq(len(s.out.wait("Navigation session cancelled")), 1, "the first session was cancelled")
            # The second keeps streaming until StopNavigation.
            expect_progress(next(second_stream), "second session: progress update")
            stub.StopNavigation(pb.StopNavigationRequest(), timeout=PATIENCE)
            try:
                for u in second_stream:
                    expect_progress(u, "second session: an update queued before it ended")
                eq(second_stream.code(), grpc.StatusCode.OK, "the second stream ends with status OK")
            except grpc.RpcError as e:
                check(False, f"the second stream ended with {e.code()}: {e.details()}")
            eq(len(s.out.wait("Navigation session cancelled", 2)), 2, "the second session was cancelled")
            started = s.out.matching("INFO torvo_router::nav_session: Navigation session started, ")
            eq(len(started), 2, "two sessions started")
            check(all(l.endswith(f"Navigation session started, 1 legs, {route.total_distance_m:.0f} m total, "
                                 f"arrival SOC {route.arrival_soc_percent:.1f}%") for l in started),
                  f"session start lines: {started!r}")
            # Stopping again, with the slot empty, still answers.
            stub.StopNavigation(pb.StopNavigationRequest(), timeout=PATIENCE)
    finally:
        if s:
            s.kill()
        node.kill()


SCENARIOS = {
    "data": scenario_data,
    "startup": scenario_startup,
    "plan_route": scenario_plan_route,
    "plan_v2": scenario_plan_v2,
    "navigation": scenario_navigation,
}

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--server")
    ap.add_argument("--data", required=True)
    ap.add_argument("--demo-data")
    opts = ap.parse_args()
    SCENARIOS[opts.scenario](opts)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("ok")
