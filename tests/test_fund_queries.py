"""The `fund` namespace of the strategy API: ten fund-data queries, each allowed in five
execution phases, checked by the engine's argument rules and forwarded positionally to the
data-service client."""

import datetime
import inspect
import os
import subprocess
import sys

import pytest
from vantor.const import EXECUTION_PHASE
from vantor.core.execution_context import ExecutionContext
from vantor.utils.exception import InvalidArgument, PhaseError

from vantor_mod_orbisto_data import fund_queries
from vantor_mod_orbisto_data.fund_queries import VALID_NAV_FIELDS, fund

ALLOWED = [EXECUTION_PHASE.ON_INIT, EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR,
           EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED]
QUERIES = ["all_instruments", "instruments", "get_holdings", "get_asset_allocation",
           "get_dividend", "get_split", "get_manager", "get_nav", "get_ratings",
           "get_units_change"]
DAY = datetime.date(2024, 1, 2)


@pytest.fixture(autouse=True)
def in_strategy(service):
    ExecutionContext.reset()
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        yield
    ExecutionContext.reset()


def test_the_namespace_holds_the_ten_guarded_functions():
    assert fund.__doc__ is None and fund.__bases__ == (object,)
    assert [name for name in vars(fund) if not name.startswith("__")] == QUERIES
    for name in QUERIES:
        assert isinstance(vars(fund)[name], staticmethod)
        assert getattr(fund, name) is getattr(fund_queries, "_fund_" + name)
    assert VALID_NAV_FIELDS == ["acc_net_value", "unit_net_value", "subscribe_status",
                                "redeem_status", "change_rate"]


@pytest.mark.parametrize("name, signature", [
    ("all_instruments", "(date=None)"),
    ("instruments", "(order_book_ids)"),
    ("get_holdings", "(order_book_id, date=None)"),
    ("get_dividend", "(order_book_id)"),
    ("get_nav", "(order_book_ids, start_date=None, end_date=None, fields=None)"),
])
def test_signatures_are_readable(name, signature):
    assert str(inspect.signature(getattr(fund, name))) == signature
    body = getattr(fund, name).__wrapped__.__wrapped__  # under the phase guard and the rules
    assert str(inspect.signature(body)) == signature


# query, positional call, keyword call, what the client receives
FORWARDING = [
    ("all_instruments", (), {}, (None,)),
    ("all_instruments", ("2024-01-02",), {"date": "2024-01-02"}, ("2024-01-02",)),
    ("instruments", (["110011"],), {"order_book_ids": ["110011"]}, (["110011"],)),
    ("get_holdings", ("110011", DAY), {"order_book_id": "110011", "date": DAY}, ("110011", DAY)),
    ("get_asset_allocation", ("110011",), {"order_book_id": "110011"}, ("110011", None)),
    ("get_dividend", ("110011",), {"order_book_id": "110011"}, ("110011",)),
    ("get_split", ("110011",), {"order_book_id": "110011"}, ("110011",)),
    ("get_manager", ("110011",), {"order_book_ids": "110011"}, ("110011",)),
    ("get_nav", ("110011",), {"order_book_ids": "110011"}, ("110011", None, None, None)),
    ("get_nav", ("110011", 20240102, "2024-01-05", ["acc_net_value", "change_rate"]),
     {"order_book_ids": "110011", "start_date": 20240102, "end_date": "2024-01-05",
      "fields": ["acc_net_value", "change_rate"]},
     ("110011", 20240102, "2024-01-05", ["acc_net_value", "change_rate"])),
    ("get_ratings", ("110011", "20240102"), {"order_book_id": "110011", "date": "20240102"},
     ("110011", "20240102")),
    ("get_units_change", ("110011",), {"order_book_id": "110011"}, ("110011", None)),
]


@pytest.mark.parametrize("name, args, kwargs, expected", FORWARDING)
@pytest.mark.parametrize("form", ["positional", "keyword"])
def test_every_query_forwards_positionally_and_returns_the_answer(service, name, args, kwargs,
                                                                  expected, form):
    answer = object()
    service.set_handler("fund." + name, lambda *a, **k: answer)
    result = getattr(fund, name)(*args) if form == "positional" else getattr(fund, name)(**kwargs)
    assert result is answer
    assert [tuple(c) for c in service.calls] == [("fund." + name, expected, {})]


def test_the_client_is_looked_up_at_each_call(service, monkeypatch):
    import lumeqc

    class OtherFund:
        @staticmethod
        def get_split(order_book_id):
            return ("other", order_book_id)

    monkeypatch.setattr(lumeqc, "fund", OtherFund)
    assert fund.get_split("110011") == ("other", "110011")


LIST = ["110011", "000001"]


@pytest.mark.parametrize("name, args", [
    # identifiers: one text everywhere, a list only where several are asked for
    ("get_holdings", (LIST,)), ("get_asset_allocation", (LIST,)), ("get_dividend", (LIST,)),
    ("get_split", (LIST,)), ("get_ratings", (LIST,)), ("get_units_change", (LIST,)),
    ("instruments", (("110011",),)), ("get_manager", (110011,)), ("get_nav", (None,)),
    # dates
    ("all_instruments", ("not a date",)), ("get_holdings", ("110011", "2024-13-45")),
    ("get_nav", ("110011", 3.5)), ("get_nav", ("110011", None, "soon")),
    # net-value fields
    ("get_nav", ("110011", None, None, ["acc_net_value", "close"])),
    ("get_nav", ("110011", None, None, "close")),
])
def test_arguments_breaking_a_rule_never_reach_the_client(service, name, args):
    with pytest.raises(InvalidArgument):
        getattr(fund, name)(*args)
    assert service.calls == []


@pytest.mark.parametrize("name, args", [
    ("instruments", (LIST,)), ("get_manager", (LIST,)), ("get_nav", (LIST,)),
    ("get_nav", ("110011", datetime.datetime(2024, 1, 2, 9), DAY, "unit_net_value")),
    ("all_instruments", (20240102,)),
])
def test_valid_arguments_pass_the_rules(service, name, args):
    getattr(fund, name)(*args)
    assert len(service.calls) == 1


# Values of any kind: a text passes the text rule and reaches the client as it is, lone
# surrogate included; anything else that is no text, list or date is refused by its rule.
@pytest.mark.parametrize("name, args, passes", [
    ("get_split", ("\ud800",), True),
    ("get_nav", (["110011", "\ud800"],), True),
    ("get_holdings", ("110011", 10**30), False),   # no such date
    ("get_holdings", ("110011", 2**64), False),
    ("get_holdings", ("110011", "\ud800"), False),
    ("get_holdings", ("110011", float("nan")), False),
    ("get_split", (2**64,), False),
    ("get_split", (None,), False),
    ("get_split", (b"110011",), False),
    ("instruments", (float("inf"),), False),
    ("get_nav", ("110011", None, None, ["\ud800"]), False),
], ids=["surrogate id", "surrogate in a list", "10**30 date", "2**64 date", "surrogate date",
        "nan date", "2**64 id", "None id", "bytes id", "inf ids", "surrogate field"])
def test_values_of_any_kind_pass_or_are_refused_by_the_rules(service, name, args, passes):
    if passes:
        getattr(fund, name)(*args)
        (call,) = service.calls
        assert all(got is sent for got, sent in zip(call[1], args))
    else:
        with pytest.raises(InvalidArgument):
            getattr(fund, name)(*args)
        assert service.calls == []


# The host's own texts for a call that does not fit the parameters: the rules' binding for the
# published queries, and the bodies themselves as Python functions.
@pytest.mark.parametrize("call, words", [
    (lambda: fund.get_nav(), ["missing a required argument: 'order_book_ids'"]),
    (lambda: fund.get_split("110011", "110012"), ["too many positional arguments"]),
    (lambda: fund.get_holdings("110011", day=DAY), ["unexpected keyword argument 'day'"]),
    (lambda: fund.get_nav.__wrapped__.__wrapped__(),
     ["_fund_get_nav() missing 1 required positional argument: 'order_book_ids'"]),
    (lambda: fund.get_nav.__wrapped__.__wrapped__("1", None, None, None, None),
     ["_fund_get_nav() takes from 1 to 4 positional arguments but 5 were given"]),
    (lambda: fund.get_holdings.__wrapped__.__wrapped__("110011", day=DAY),
     ["_fund_get_holdings() got an unexpected keyword argument 'day'"]),
    (lambda: fund.get_split.__wrapped__.__wrapped__("110011", order_book_id="110011"),
     ["_fund_get_split() got multiple values for argument 'order_book_id'"]),
])
def test_wrong_calls_raise_the_hosts_own_messages(service, call, words):
    with pytest.raises(TypeError) as raised:
        call()
    for word in words:
        assert word in str(raised.value)
    assert service.calls == []


def test_the_bodies_are_functions_of_the_module_taking_keywords(service):
    body = fund.get_nav.__wrapped__.__wrapped__
    assert body.__name__ == "_fund_get_nav" and body.__module__ == fund_queries.__name__
    body(order_book_ids="110011", fields=["acc_net_value"])
    assert [tuple(c) for c in service.calls] == [
        ("fund.get_nav", ("110011", None, None, ["acc_net_value"]), {})]


@pytest.mark.parametrize("phase", list(EXECUTION_PHASE), ids=lambda p: p.name)
def test_queries_run_in_five_phases_only(service, phase):
    with ExecutionContext(phase):
        if phase in ALLOWED:
            fund.get_dividend("110011")
            assert len(service.calls) == 1
        else:
            # refused before the rules: the argument below would break one
            with pytest.raises(PhaseError):
                fund.get_dividend(["110011"])
            assert service.calls == []


def run_python(code, tmp_path):
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, cwd=tmp_path, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return eval(out.stdout)


def test_import_publishes_the_class_once_and_asks_nothing(tmp_path):
    code = (
        "import vantor, vantor.api, lumeqc.testing\n"
        "exported = []\n"
        "real = vantor.export_as_api\n"
        "vantor.export_as_api = lambda obj, *a: (exported.append(obj), real(obj, *a))[1]\n"
        "from vantor_mod_orbisto_data import fund_queries\n"
        "published = vantor.api.get('fund')\n"
        "print((len(exported), exported[0] is fund_queries.fund, published is fund_queries.fund,"
        " [n for n, _ in vantor.api.registered()], lumeqc.testing.calls,"
        " published.get_nav is fund_queries._fund_get_nav))\n")
    assert run_python(code, tmp_path) == (1, True, True, ["fund"], [], True)


def test_the_package_entry_imports_the_queries_when_the_engine_loads_the_plug_in(tmp_path):
    code = (
        "import sys, vantor.api, vantor_mod_orbisto_data as entry\n"
        "before = 'vantor_mod_orbisto_data.fund_queries' in sys.modules\n"
        "entry.load_mod()\n"
        "print((before, [n for n, _ in vantor.api.registered()],"
        " vantor.api.get('fund') is sys.modules['vantor_mod_orbisto_data.fund_queries'].fund))\n")
    assert run_python(code, tmp_path) == (False, ["fund"], True)
