#!/usr/bin/python3
"""Holds unfinished large requests open on one HTTP/2 connection, for bench/serving_core.sh.

Usage: unfinished_requests.py PORT PATH STREAMS READY_FILE

Opens STREAMS streams on PATH, each declaring one 4 MiB message, sends as much of
every body as the server's flow control allows (never the last byte), and writes
READY_FILE with the bytes sent once nothing more moves. Then keeps the connection
open until killed.
"""
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events

port, path, streams, ready = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
size = 4 * 1024 * 1024
sock = socket.create_connection(("127.0.0.1", port))
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
conn.initiate_connection()
sent = {}
for _ in range(streams):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path),
                            (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                            (b"te", b"trailers")])
    conn.send_data(sid, b"\0" + struct.pack(">I", size))
    sent[sid] = 0
sock.sendall(conn.data_to_send())
sock.settimeout(0.2)
idle_since = time.time()
while time.time() - idle_since < 2:
    moved = False
    for sid in sent:
        room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, size - 1 - sent[sid])
        if room > 0:
            conn.send_data(sid, b"x" * room)
            sent[sid] += room
            moved = True
    data = conn.data_to_send()
    if data:
        sock.sendall(data)
    try:
        incoming = sock.recv(1 << 16)
        if not incoming:
            break
        conn.receive_data(incoming)
        moved = True
    except socket.timeout:
        pass
    if moved:
        idle_since = time.time()
with open(ready, "w") as f:
    f.write(str(sum(sent.values())))
while True:
    time.sleep(3600)
