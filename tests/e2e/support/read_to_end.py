"""Connects to HOST:PORT, sends the bytes given in hex, reads until the connection ends
and prints what it saw as JSON: {"end": "eof" or "reset", "received": hex}. Node's
sockets do not tell a reset after the last bytes from an end of stream; this does."""
import json
import socket
import sys

host, port, hex_bytes = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with socket.create_connection((host, port), timeout=10) as conn:
    conn.sendall(bytes.fromhex(hex_bytes))
    received = b""
    end = "eof"
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        end = "reset"
print(json.dumps({"end": end, "received": received.hex()}))
