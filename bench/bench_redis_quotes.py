"""Speed of the Redis quote store's two hot reads on a local redis-server.

    .venv/bin/python bench/bench_redis_quotes.py

`history(order_book_id, 1000)` and `get_snapshot(order_book_id)` are timed against a baseline
measured in the same run: redis-py's plain client sending the same LRANGE (or GET), then
`json.loads` of each element. The store may add at most 20% to it. Both are timed with redis-py's
hiredis reply parser and with its pure-Python one, to show whether hiredis changes the picture.
Figures are the best of several rounds (microseconds per call), as ratios to the baseline.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)  # before the imports that need the built package

import json  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import timeit  # noqa: E402

import redis  # noqa: E402
from redis._parsers import _HiredisParser, _RESP2Parser  # noqa: E402
from redis.utils import HIREDIS_AVAILABLE  # noqa: E402

from vantor_mod_orbisto_data.redis_quotes import RedisQuotes  # noqa: E402

LIMIT = 1.20  # the store's time over the baseline's
BAR_COUNT = 1000
ROUNDS = 7
BUDGET_PER_ROUND = 0.1  # seconds of calls per round and figure


def bar(i):
    return {"datetime": 20240105093100 + i, "trading_date": 20240105, "open": 10.51 + i * 0.01,
            "high": 10.55, "low": 10.5, "close": 10.53, "volume": 123400.0 + i,
            "total_turnover": 1299876.5, "open_interest": 0}


SNAPSHOT = {"datetime": 20240105093100500, "trading_date": 20240105, "last": 10.53, "open": 10.4,
            "high": 10.6, "low": 10.3, "prev_close": 10.4, "volume": 1234500.0,
            "total_turnover": 12998765.5, "limit_up": 11.44, "limit_down": 9.36,
            "ask": [10.54, 10.55, 10.56, 10.57, 10.58], "bid": [10.53, 10.52, 10.51, 10.5, 10.49],
            "ask_vol": [100, 200, 300, 400, 500], "bid_vol": [100, 200, 300, 400, 500]}


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_server(folder):
    executable = shutil.which("redis-server")
    if executable is None:
        sys.exit("redis-server is not installed")
    port = free_port()
    proc = subprocess.Popen(
        [executable, "--bind", "127.0.0.1", "--port", str(port), "--dir", folder, "--save", "",
         "--appendonly", "no", "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(port=port, socket_connect_timeout=0.2)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            client.ping()
            client.close()
            return proc, port
        except redis.ConnectionError:
            if proc.poll() is not None:
                sys.exit("redis-server did not start")
            time.sleep(0.02)
    proc.kill()
    sys.exit("redis-server did not answer within 10 seconds")


def with_parser(client, parser):
    client.connection_pool.connection_kwargs["parser_class"] = parser
    return client


def best_microseconds(call):
    """Best per-call time over ROUNDS rounds of about BUDGET_PER_ROUND seconds each."""
    call()  # warm: connection open, caches filled
    number = max(1, int(BUDGET_PER_ROUND / max(timeit.timeit(call, number=3) / 3, 1e-7)))
    return min(timeit.repeat(call, number=number, repeat=ROUNDS)) / number * 1e6


def measure(url, parser):
    plain = with_parser(redis.Redis.from_url(url), parser)
    store = RedisQuotes(url)
    with_parser(store._redis, parser)
    loads = json.loads

    def plain_history():
        return [loads(text) for text in plain.lrange("X", -BAR_COUNT, -1)]

    def plain_snapshot():
        text = plain.get("snapshot:X")
        return None if text is None else loads(text)

    assert store.history("X", BAR_COUNT) == plain_history()
    assert store.get_snapshot("X")["asks"] == plain_snapshot()["ask"]
    figures = {}
    for name, baseline, candidate in [
        (f"history(X, {BAR_COUNT})", plain_history, lambda: store.history("X", BAR_COUNT)),
        ("get_snapshot(X)", plain_snapshot, lambda: store.get_snapshot("X")),
        ("  LRANGE alone, no decoding", lambda: plain.lrange("X", -BAR_COUNT, -1),
         lambda: store._redis.lrange("X", -BAR_COUNT, -1)),
    ]:
        # Interleaved, so that drift of the machine touches both alike.
        base_times, store_times = [], []
        for _ in range(2):
            base_times.append(best_microseconds(baseline))
            store_times.append(best_microseconds(candidate))
        figures[name] = (min(base_times), min(store_times))
    plain.close()
    store._redis.close()
    return figures


def main():
    parsers = {"hiredis": _HiredisParser, "python": _RESP2Parser}
    if not HIREDIS_AVAILABLE:
        print("hiredis is not installed: measuring the pure-Python parser only")
        del parsers["hiredis"]
    with tempfile.TemporaryDirectory() as folder:
        proc, port = start_server(folder)
        try:
            url = f"redis://127.0.0.1:{port}/0"
            admin = redis.Redis(port=port)
            admin.rpush("X", *[json.dumps(bar(i)) for i in range(2 * BAR_COUNT)])
            admin.set("snapshot:X", json.dumps(SNAPSHOT))
            admin.close()
            results = {name: measure(url, parser) for name, parser in parsers.items()}
        finally:
            proc.terminate()
            proc.wait(10)

    print(f"Redis quote store on a local redis-server: best of {ROUNDS} rounds, "
          "microseconds per call")
    print(f"baseline: redis-py's plain client (same command) + json.loads of each element; "
          f"limit {LIMIT:.2f}x")
    header = f"{'parser':8} {'read':32} {'baseline us':>12} {'store us':>10} {'store/base':>11}"
    print(header)
    print("-" * len(header))
    over = []
    for parser, figures in results.items():
        for name, (base, store) in figures.items():
            ratio = store / base
            checked = not name.startswith(" ")
            flag = "" if not checked or ratio <= LIMIT else "  OVER LIMIT"
            if flag:
                over.append((parser, name))
            print(f"{parser:8} {name:32} {base:12.1f} {store:10.1f} {ratio:10.2f}x{flag}")
    if "hiredis" in results and "python" in results:
        print("\nhiredis against the pure-Python parser (time with hiredis / time without):")
        for name in results["hiredis"]:
            base_h, store_h = results["hiredis"][name]
            base_p, store_p = results["python"][name]
            print(f"  {name.strip():32} baseline {base_h / base_p:5.2f}x   store {store_h / store_p:5.2f}x")
    if over:
        print(f"\nover the {LIMIT:.2f}x limit: {over}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
