#!/usr/bin/env python3
# The system calls a corvane binary makes per connection cycle (connect, handshake and
# Login Start, the echo, close), counted by perf over the whole process, against an
# echo backend of this script's own:
#   syscalls_per_cycle.py CORVANE [CYCLES [IN_FLIGHT]]
# The client here is slow next to the relay, so the relay's turns batch few events: the
# figure is the cost of a connection on a quiet worker, the one that changes when the
# relay's calls change. It includes the idle process's own calls over the same time
# (timers, probes), which are few.
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

binary = sys.argv[1]
cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
in_flight = int(sys.argv[3]) if len(sys.argv) > 3 else 32


def echo_server():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1024)

    def echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1]


def var_int(value):
    out = b""
    while True:
        byte, value = value & 0x7F, value >> 7
        out += bytes([byte | (0x80 if value else 0)])
        if not value:
            return out


def start_corvane(backend_port):
    folder = tempfile.mkdtemp()
    config = os.path.join(folder, "corvane.json")
    with open(config, "w") as f:
        json.dump({"bind": "127.0.0.1:0", "servers": [{"name": "echo", "domains": ["echo.test"],
                   "addresses": [f"127.0.0.1:{backend_port}"]}]}, f)
    proc = subprocess.Popen([binary, "-config", config], stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if '"corvane listening"' in line:
            port = int(line.split("port=")[1].split()[0])
            break
    else:
        sys.exit("corvane did not start")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, port


def main():
    proc, port = start_corvane(echo_server())
    host = b"echo.test"
    body = b"\x00" + var_int(767) + var_int(len(host)) + host + (25565).to_bytes(2, "big") + b"\x02"
    hello = var_int(len(body)) + body + b"\x06\x00\x04name"

    def cycle():
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(hello)
            got = b""
            while len(got) < len(hello):
                data = s.recv(4096)
                if not data:
                    raise RuntimeError("closed before the echo")
                got += data

    try:
        for _ in range(200):  # pools and allocator warmed up
            cycle()
        time.sleep(0.5)
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(proc.pid)],
                                stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        each = cycles // in_flight
        threads = [threading.Thread(target=lambda: [cycle() for _ in range(each)]) for _ in range(in_flight)]
        started = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - started
        time.sleep(2.5)  # the lingering closes end within their bound
        perf.send_signal(signal.SIGINT)
        report = perf.communicate()[1].strip().splitlines()
        try:
            count = int(report[-1].split(",")[0])
        except (IndexError, ValueError):
            sys.exit("perf gave no count: " + " ".join(report))
        done = each * in_flight
        print(f"cycle relay syscalls: {count / done:.1f} per cycle "
              f"({done} cycles, {in_flight} in flight, {done / elapsed:.0f} cycles/s)")
    finally:
        proc.terminate()
        proc.wait()


main()
