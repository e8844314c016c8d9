"""A caller's list, tuple or dict handed to the package, whose items run Python code when the
package looks at them (a dict lookup calls __hash__, a comparison __eq__, a record lookup
__getitem__...) and that code empties or shrinks the container midway: the call ends with a
plain Python error or a sound answer, never with the process. Each case runs in a child
process, so that a crash fails its case, not the test run."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from python_errors import CONVERTER_TEXTS

# Runs CASE's code, which defines `call` and the list FIRED its hooks append to, then prints
# [error type or None, message or repr of the answer, what the hooks did] as JSON.
CHILD = r"""
import faulthandler, json
faulthandler.enable()
FIRED = []
exec(CASE)
try:
    answer = call()
except Exception as error:
    print(json.dumps([type(error).__name__, str(error), FIRED]))
else:
    print(json.dumps([None, repr(answer), FIRED]))
"""

# Service-source set-up shared by cases: a stand-in client with instruments and days.
SERVICE = r"""
import pandas as pd
from lumeqc import testing
from vantor.environment import Environment
from test_service_source_support import DAYS, INSTRUMENTS, LAST, STOCK, at, daily_bars
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
testing.reset()
env = Environment({})
testing.set_instruments(INSTRUMENTS)
testing.set_trading_dates(DAYS)
"""

# A text whose hash or comparison empties `TARGET` (a name the case binds) the nth time it runs.
CLEARING_TEXT = r"""
class Clearing(str):
    after = 1
    calls = 0
    def _clear(self):
        type(self).calls += 1
        if type(self).calls == type(self).after:
            FIRED.append(f"{type(TARGET).__name__} cleared by {str(self)!r}")
            TARGET.clear()
    def __hash__(self):
        self._clear()
        return str.__hash__(self)
    def __eq__(self, other):
        self._clear()
        return str.__eq__(self, other)
"""

CASES = {
    # ServiceSource.get_instruments: the types walked while each is looked up among the stores.
    "get_instruments types list": (r"""
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
class Store:
    def get_instruments(self, ids):
        return ["stock"]
source = object.__new__(ServiceSource)
source._instruments_stores = {"CS": Store()}
class Name(str):
    def __hash__(self):
        FIRED.append("types cleared")
        types.clear()
        return str.__hash__(self)
types = [Name("CS"), Name("Future")]
call = lambda: list(source.get_instruments(None, types))
""", "['stock']"),
    # ... and the ids: the type each maps to is held while the groups are built.
    "get_instruments type map dict": (r"""
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
class Store:
    def get_instruments(self, ids):
        return list(ids)
source = object.__new__(ServiceSource)
source._instruments_stores = {"CS": Store()}
class Type(str):
    def __hash__(self):
        if type_map:
            FIRED.append("type map cleared")
            type_map.clear()
        return str.__hash__(self)
    __eq__ = str.__eq__
type_map = {"A": Type("CS"), "B": Type("CS")}
source._ins_id_or_sym_type_map = type_map
call = lambda: list(source.get_instruments(["A", "B"], None))
""", "['A']"),
    # FuturesTradingParametersStore._set_custom_info: the overrides dict.
    "set_custom_info dict": (r"""
from vantor_mod_orbisto_data.data_sources.local_stores import FuturesTradingParametersStore
class Key(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        if info:
            FIRED.append("info cleared")
            info.clear()
        return str.__eq__(self, other)
info = {Key("long_margin_ratio"): 0.1, Key("short_margin_ratio"): 0.2}
call = lambda: FuturesTradingParametersStore._set_custom_info({}, info)
""", "{'long_margin_ratio': 0.1, 'short_margin_ratio': 0.2}"),
    # ServiceSource._ndarray_from_df: the field list.
    "ndarray_from_df fields list": (r"""
import pandas as pd
from vantor_mod_orbisto_data.data_sources.service_source import ServiceSource
calls = []
class Field(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        calls.append(1)
        if len(calls) == 3:
            FIRED.append("fields cleared")
            fields.clear()
        return str.__eq__(self, other)
fields = [Field("close"), Field("open")]
df = pd.DataFrame({"close": [1.0], "open": [2.0]}, index=pd.DatetimeIndex(["2024-01-02"]))
call = lambda: ServiceSource._ndarray_from_df(df, fields).tolist()
""", "[(1.0, 2.0)]"),
    # resample_bars: the field list, each name looked up in the bars' record type.
    "resample_bars fields list": (CLEARING_TEXT + r"""
import numpy as np
from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources.bar_resampler import resample_bars
bars = np.zeros(4, dtype=[("datetime", "<u8"), ("open", "<f8"), ("close", "<f8")])
bars["datetime"] = [20240102093100 + i * 100 for i in range(4)]
bars["close"] = [1.0, 2.0, 3.0, 4.0]
fields = [Clearing("close"), Clearing("open")]
TARGET = fields
stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
call = lambda: resample_bars(stock, bars, fields, 2)["close"].tolist()
""", "[2.0, 4.0]"),
    # resample_bars: the rule table, a caller's mapping that resamples other layouts while it
    # is asked, so the layouts noted for this call are replaced meanwhile.
    "resample_bars rule table": (r"""
import numpy as np
from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources import bar_resampler
table = dict(bar_resampler.FIELD_AGG_FUNCTIONS)
stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
def bars_of(*names):
    bars = np.zeros(4, dtype=[("datetime", "<u8")] + [(n, "<f8") for n in names])
    bars["datetime"] = [20240102093100 + i * 100 for i in range(4)]
    return bars
class Rules(dict):
    busy = False
    def __getitem__(self, name):
        if not Rules.busy:
            Rules.busy = True
            FIRED.append("other layouts resampled")
            for k in range(12):  # each a record type of its own
                bar_resampler.resample_bars(stock, bars_of(*["open", "close", "high", "low"][: 1 + k % 4]), None, 2)
            Rules.busy = False
        return table[name]
bar_resampler.FIELD_AGG_FUNCTIONS = Rules(table)
bars = bars_of("open", "high", "low", "close", "volume", "total_turnover")
bars["close"] = [1.0, 2.0, 3.0, 4.0]
call = lambda: bar_resampler.resample_bars(stock, bars, None, 2)["close"].tolist()
""", "[2.0, 4.0]"),
    # ServiceSource.history_bars, daily: the field list checked against the cached rows.
    "service history_bars daily fields list": (SERVICE + CLEARING_TEXT + r"""
testing.set_price(STOCK, "1d", daily_bars(DAYS))
source = ServiceSource()
env.set_data_source(source)
fields = [Clearing("close"), Clearing("open")]
TARGET = fields
call = lambda: source.history_bars(env.get_instrument(STOCK), 2, "1d", fields, at(LAST)).tolist()
""", "[(20240627.0, 20240627.0), (20240628.0, 20240628.0)]"),
    # LumeqTicksLoader: the field names, a caller's list set on the loader.
    "tick loader FIELD_NAMES list": (CLEARING_TEXT + r"""
import numpy as np
import pandas as pd
from lumeqc import testing
from vantor_mod_orbisto_data.data_sources.local_stores import LumeqTicksLoader
testing.reset()
testing.set_error("client.execute", ConnectionError("refused"))
index = pd.MultiIndex.from_arrays([["000001.XSHE"] * 2, pd.DatetimeIndex(["2024-01-05 09:30:00",
                                   "2024-01-05 09:30:03"])], names=["order_book_id", "datetime"])
testing.set_price("000001.XSHE", "tick", pd.DataFrame({"last": [1.5, 2.5], "volume": [1.0, 2.0]},
                                                      index=index))
loader = LumeqTicksLoader()
names = [Clearing("date"), Clearing("time"), Clearing("last"), Clearing("volume")]
Clearing.after = 3
TARGET = names
loader.FIELD_NAMES = names
call = lambda: loader.get_ticks_by_date("000001.XSHE", "2024-01-05")["last"].tolist()
""", "[1.5, 2.5]"),
    # LiveSimSource.history_ticks: the records a replaced quote store hands back, each read
    # through its own __getitem__.
    "live history_ticks records list": (r"""
import datetime
from vantor.environment import Environment
from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
env = Environment({})
class Record(dict):
    def __getitem__(self, key):
        if records:
            FIRED.append("records cleared")
            records.clear()
        return dict.__getitem__(self, key)
records = [Record(date=20241217, time=93000000, last=1.0), Record(date=20241217, time=93003000, last=2.0)]
class Quotes:
    def history_ticks(self, order_book_id, count):
        return records
source = object.__new__(LiveSimSource)
source._redis_quotes = Quotes()
stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
call = lambda: [t.last for t in source.history_ticks(stock, 2, datetime.datetime(2024, 12, 17, 9, 31))]
""", "[1.0, 2.0]"),
    # LiveSimSource.history_bars: today's bars a replaced quote store hands back, a value read
    # through its own __float__.
    "live history_bars records list": (r"""
import datetime
from vantor.environment import Environment
from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
env = Environment({})
class Price:
    def __init__(self, value):
        self.value = value
    def __float__(self):
        if records:
            FIRED.append("records cleared")
            records.clear()
        return self.value
records = [{"datetime": 20241217093100, "trading_date": 20241217, "close": Price(1.5)},
           {"datetime": 20241217093200, "trading_date": 20241217, "close": Price(2.5)}]
class Quotes:
    def history(self, order_book_id, count):
        return records
class Service:
    def is_suspended(self, order_book_id, dates):
        return [False]
    def get_previous_trading_date(self, day):
        return datetime.date(2024, 12, 16)
source = object.__new__(LiveSimSource)
source._redis_quotes = Quotes()
source._lumeq_source = Service()
stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
call = lambda: source.history_bars(stock, 2, "1m", ["datetime", "close"], datetime.datetime(2024, 12, 17, 9, 33),
                                   skip_suspended=False).tolist()
""", "[(20241217093100, 1.5), (20241217093200, 2.5)]"),
    # ... and a quote store that answers with a generator rather than a list.
    "live history_ticks records generator": (r"""
import datetime
from vantor.environment import Environment
from vantor.model.instrument import Instrument
from vantor_mod_orbisto_data.data_sources.live_sim_source import LiveSimSource
env = Environment({})
class Quotes:
    def history_ticks(self, order_book_id, count):
        FIRED.append("generator answered")
        return (dict(date=20241217, time=93000000 + i * 3000, last=float(i)) for i in range(2))
source = object.__new__(LiveSimSource)
source._redis_quotes = Quotes()
stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
call = lambda: [t.last for t in source.history_ticks(stock, 2, datetime.datetime(2024, 12, 17, 9, 31))]
""", "[0.0, 1.0]"),
    # The tick-folder move opens the folders of one whose removal was refused (the old
    # <root>/ticks) through os.walk, looked up at its use: steps given as lists, folder names as
    # a one-pass iterator.
    "tick-folder move over a replaced os.walk": (r"""
import os, shutil, tempfile, types
from vantor_mod_orbisto_data.mod import OrbistoDataMod
root = tempfile.mkdtemp()
real_rmtree = shutil.rmtree
def rmtree(path, *args, **kwargs):
    if not FIRED:  # as a read-only folder below refuses it to a user without root's rights
        raise PermissionError(13, "Permission denied", path)
    return real_rmtree(path, *args, **kwargs)
shutil.rmtree = rmtree
for rel in ("h5/ticks/A.h5", "ticks/old/Z.h5"):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    open(os.path.join(root, rel), "w").close()
real_walk = os.walk
def walk(top, *args, **kwargs):
    for folder, names, files in real_walk(top, *args, **kwargs):
        # the first step a tuple whose folder names are an iterator, the others lists
        FIRED.append("a step given as a " + ("list" if FIRED else "tuple"))
        yield [folder, names, files] if len(FIRED) > 1 else (folder, iter(list(names)), files)
os.walk = walk
class Moved(Exception):
    pass
class Base:  # the start-up stops once the move is done, before it wires components
    data_bundle_path = root
    @property
    def run_type(self):
        raise Moved
def call():
    try:
        OrbistoDataMod().start_up(types.SimpleNamespace(config=types.SimpleNamespace(base=Base())), None)
    except Moved:
        pass
    os.walk, shutil.rmtree = real_walk, real_rmtree
    try:
        return sorted(os.path.relpath(os.path.join(f, n), root) for f, ds, ns in os.walk(root) for n in ds + ns)
    finally:
        shutil.rmtree(root)
""", "['h5', 'ticks', 'ticks/A.h5']"),
}


def run_case(code):
    done = subprocess.run([sys.executable, "-c", f"CASE = {code!r}\n" + CHILD], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          cwd=Path(__file__).parent)  # not the checkout root: its package would shadow
    return done


@pytest.mark.parametrize("name", list(CASES))
def test_a_container_emptied_by_its_own_items_never_ends_the_process(name):
    code, sound = CASES[name]
    done = run_case(code)
    assert done.returncode == 0, (name, done.returncode, done.stderr[-3000:])
    error, text, fired = json.loads(done.stdout.splitlines()[-1])
    assert fired, "the container was never changed: the case tests nothing"
    assert error != "SystemError" and not any(word in text for word in CONVERTER_TEXTS), (error, text)
    # the answer of the container as it stood when the call began
    assert (error, text) == (None, sound)
