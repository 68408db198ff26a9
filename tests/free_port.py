# Prints a free TCP port for a server a test starts. Ports come from below the
# range the system gives outgoing connections (one found free there can be a
# curl's local port a moment later), handed out in turn from a counter file
# shared with the unit tests, under a lock.
import fcntl
import os
import socket


def bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    low = 10000
    try:
        fd = os.open("/tmp/wendlor-test-ports", os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        # Another user's counter: a port the system picks, as a last resort.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])
        s.close()
        return
    try:
        os.fchmod(fd, 0o666)
    except OSError:
        pass
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        text = os.pread(fd, 16, 0).decode().strip()
        port = int(text) if text.isdigit() else 0
        for _ in range(high - low + 1):
            port = low if port < low or port >= high else port + 1
            if bindable(port):
                break
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{port}\n".encode(), 0)
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    print(port)


main()
