"""A service manager's end of the notification socket, for the tests.

    python3 notify_peer.py SOCKET [PORT ...]

Binds SOCKET (a path, or an abstract name when it starts with '@') as a unix datagram
socket, writes "bound", then one line per message received: the message, its lines
joined by spaces, followed by PORT:accepts or PORT:refused for every loopback TCP port
given, as a connection attempt found it the moment the message arrived.
"""
import socket
import sys


def address(name):
    return "\0" + name[1:] if name.startswith("@") else name


def probe(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as conn:
        conn.settimeout(5)
        try:
            conn.connect(("127.0.0.1", port))
            return f"{port}:accepts"
        except OSError:
            return f"{port}:refused"


def main():
    name, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(address(name))
        print("bound", flush=True)
        for _ in range(1000):
            message = sock.recv(65536).decode("utf-8", "replace")
            states = [probe(port) for port in ports]
            print(" ".join(message.splitlines() + states), flush=True)


if __name__ == "__main__":
    main()
