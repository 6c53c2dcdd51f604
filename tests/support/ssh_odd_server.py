#!/usr/bin/env python3
"""An SSH server that misbehaves on purpose, on 127.0.0.1:PORT.

Modes:
  banner-then-close  sends an SSH identification line, then closes the connection
  silent             accepts connections and never sends anything

wait_for_port's probe connections are served like any other. The process runs until the test stops it
by its pid, and gives up by itself after ten minutes.
"""

import socket
import sys
import threading
import time

port = int(sys.argv[1])
mode = sys.argv[2]
held = []


def serve(conn):
    if mode == "banner-then-close":
        # Reads what the client sends until it pauses, so that the hang-up is an orderly end of stream
        # rather than a reset.
        try:
            conn.sendall(b"SSH-2.0-OpenSSH_9.2 odd\r\n")
            conn.settimeout(0.3)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()
    else:
        held.append(conn)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
listener.settimeout(600)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
