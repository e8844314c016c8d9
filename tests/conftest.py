"""Shared fixtures: a real redis-server on a free loopback port, and a fresh stand-in engine
environment for each test."""

import shutil
import socket
import subprocess
import time
from dataclasses import dataclass

import pytest
import redis


@dataclass(frozen=True)
class RedisServer:
    host: str
    port: int

    @property
    def url(self):
        return f"redis://{self.host}:{self.port}/0"


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _start_redis(executable, folder):
    port = _free_port()
    proc = subprocess.Popen(
        [executable, "--bind", "127.0.0.1", "--port", str(port), "--dir", str(folder),
         "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    client = redis.Redis(host="127.0.0.1", port=port, socket_connect_timeout=0.2)
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return None, port  # lost the port to another process: try another one
            try:
                client.ping()
                return proc, port
            except redis.ConnectionError:
                time.sleep(0.02)
    finally:
        client.close()
    proc.kill()
    raise RuntimeError("redis-server did not answer within 10 seconds")


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    executable = shutil.which("redis-server")
    if executable is None:
        pytest.fail("redis-server is not installed (run the README's test command)")
    folder = tmp_path_factory.mktemp("redis")
    for _ in range(5):
        proc, port = _start_redis(executable, folder)
        if proc is not None:
            break
    else:
        raise RuntimeError("could not start redis-server on a free port")
    try:
        yield RedisServer("127.0.0.1", port)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def redis_admin(redis_server):
    """A plain client of the test server, emptied before the test."""
    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    client.flushall()
    yield client
    client.close()


@pytest.fixture
def redis_url(redis_server, redis_admin):
    """The URL of an empty test server."""
    return redis_server.url


@pytest.fixture
def service():
    """The data-service stand-in, emptied before and after the test; its call log included."""
    import lumeqc.testing

    lumeqc.testing.reset()
    yield lumeqc.testing
    lumeqc.testing.reset()


@pytest.fixture
def make_env():
    """Builds a fresh stand-in engine environment (it becomes the current one)."""
    import vantor.api
    from vantor.environment import Environment

    vantor.api.reset()

    def make(config=None, environment_class=Environment):
        return environment_class(config)

    yield make
    Environment.reset_instance()
    vantor.api.reset()
