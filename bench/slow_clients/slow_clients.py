"""Hostile clients against one server, for bench/slow-clients.

  stalled PORT PATH COUNT PID...   COUNT clients ask for PATH and read
                                   nothing; prints the servers' resident
                                   memory (the processes PID...) before and
                                   once every reply has begun, in KiB.
  trickle PORT PATH COUNT SECONDS  COUNT clients send a request head with a
                                   100,000-byte body and then one body byte
                                   every 10 s; meanwhile a normal client asks
                                   for PATH on a new connection 10 times a
                                   second for SECONDS; prints its p50 and p99
                                   in ms and how many of its requests failed.
"""
import socket
import sys
import time


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def stalled(port, path, count, pids):
    before = resident_kib(pids)
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    clients = []
    for _ in range(count):
        s = connect(port, rcvbuf=4096)
        s.sendall(request)
        clients.append(s)
    for s in clients:  # every reply has begun
        s.recv(1, socket.MSG_PEEK)
    time.sleep(1)  # what the servers do after the first bytes settles
    after = resident_kib(pids)
    print(f"RESULT STALLED {before} {after}")


def normal_request(port, path):
    start = time.monotonic()
    s = connect(port)
    s.settimeout(5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    s.close()
    if not data.startswith(b"HTTP/1.1 200"):
        raise OSError("not answered 200")
    return (time.monotonic() - start) * 1000


def trickle(port, path, count, seconds):
    head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Length: 100000\r\n\r\nb").encode()
    clients = []
    for _ in range(count):
        try:
            s = connect(port)
            s.setblocking(False)
            s.send(head)
            clients.append(s)
        except OSError:
            pass
    times, failed = [], 0
    next_byte = time.monotonic() + 10
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            times.append(normal_request(port, path))
        except OSError:
            failed += 1
        if time.monotonic() >= next_byte:
            for s in clients:
                try:
                    s.send(b"b")
                except OSError:
                    pass
            next_byte += 10
        time.sleep(0.1)
    times.sort()
    p50 = times[len(times) // 2] if times else float("nan")
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
    print(f"RESULT TRICKLE {p50:.2f} {p99:.2f} {failed} {len(times) + failed}")


def main():
    mode, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if mode == "stalled":
        stalled(port, path, count, [int(p) for p in sys.argv[5:]])
    else:
        trickle(port, path, count, float(sys.argv[5]))


main()
