"""A torvo-router-server process on a free port of 127.0.0.1, for the bench scripts."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """One server started with ARGS after its listen and compute-node options (no compute
    node answers), its output in LOG and log lines from "warn" up; the clock starts just
    before it is started. Every started process is in `live` until stopped."""

    live = []

    def __init__(self, binary, args, log):
        self.port = free_port()
        self.log = log
        env = dict(os.environ, NO_COLOR="1", TORVO_LOG="warn")
        cmd = [binary, "--listen", f"127.0.0.1:{self.port}", "--compute-node", "http://127.0.0.1:1", *args]
        with open(self.log, "w") as out:
            self.t0 = time.monotonic()
            self.proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
        ServerProcess.live.append(self.proc)

    def since_start(self):
        return time.monotonic() - self.t0

    def wait_listening(self, limit_s=600):
        """Seconds from the start until the port accepts a connection (polled every millisecond)."""
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return self.since_start()
            except OSError:
                if self.proc.poll() is not None or self.since_start() > limit_s:
                    with open(self.log) as f:
                        raise RuntimeError(f"server did not start (exit {self.proc.poll()}):\n{f.read()}")
                time.sleep(0.001)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        ServerProcess.live.remove(self.proc)



def clean_up(logdir):
    """A script's last step: ends every server still running and removes the folder of their logs."""
    for p in list(ServerProcess.live):
        p.kill()
        p.wait()
    ServerProcess.live.clear()
    for f in os.listdir(logdir):
        os.remove(os.path.join(logdir, f))
    os.rmdir(logdir)
