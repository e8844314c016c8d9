"""Shared fixtures: a real redis-server on a free loopback port, and a fresh stand-in engine
environment for each test."""

import pytest
import redis
from local_redis import start_redis


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A real redis-server on a free loopback port for the whole session (one per worker)."""
    server = start_redis(tmp_path_factory.mktemp("redis"))
    try:
        yield server
    finally:
        server.stop()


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


@pytest.fixture
def told(monkeypatch):
    """The lines the start-up logs to the user, as (level, message), kept off the logging
    module so that a path that is not UTF-8 stays out of the test reports."""
    import vantor.utils.logger

    lines = []

    class UserLog:
        def __getattr__(self, level):
            def log(message, *args, **kwargs):
                text = str(message).format(*args, **kwargs) if args or kwargs else message
                lines.append((level, text))
            return log

    monkeypatch.setattr(vantor.utils.logger, "user_system_log", UserLog())
    return lines
