"""A throw-away redis-server on a free loopback port, with no persistence."""

import shutil
import socket
import subprocess
import time
from dataclasses import dataclass

import redis


@dataclass
class LocalRedis:
    host: str
    port: int
    process: subprocess.Popen

    @property
    def url(self):
        return f"redis://{self.host}:{self.port}/0"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _start_once(executable, folder):
    port = _free_port()
    proc = subprocess.Popen(
        [executable, "--bind", "127.0.0.1", "--port", str(port), "--dir", str(folder),
         "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    client = redis.Redis(host="127.0.0.1", port=port, socket_connect_timeout=0.2)
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return None  # another process took the port first
            try:
                client.ping()
                return LocalRedis("127.0.0.1", port, proc)
            except redis.ConnectionError:
                time.sleep(0.02)
    finally:
        client.close()
    proc.kill()
    raise RuntimeError("redis-server did not answer within 10 seconds")


def start_redis(folder):
    """Starts redis-server with its working folder `folder`; the caller stops it."""
    executable = shutil.which("redis-server")
    if executable is None:
        raise RuntimeError("redis-server is not installed (run the README's commands)")
    for _ in range(5):
        server = _start_once(executable, folder)
        if server is not None:
            return server
    raise RuntimeError("could not start redis-server on a free port")
