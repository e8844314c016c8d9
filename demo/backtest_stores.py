"""Starts the plug-in in the stand-in engine as a backtest and shows two things a backtest
strategy gets from it: a fund query through the strategy's `fund` namespace, and a futures
contract's margins and commission rates of a day, read from the self-updating bundle file that
the data service fills on first use (with the run's overrides from `config.base.future_info`).

Run through `make demo`, which builds and installs everything first."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from script_help import answer_help  # noqa: E402

answer_help(__doc__)

import tempfile  # noqa: E402
from datetime import date, datetime  # noqa: E402

import h5py  # noqa: E402
import lumeqc  # noqa: E402
import lumeqc.testing as service  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import vantor.api  # noqa: E402
from vantor.const import EXECUTION_PHASE, RUN_TYPE  # noqa: E402
from vantor.core.execution_context import ExecutionContext  # noqa: E402
from vantor.environment import Environment  # noqa: E402
from vantor.mod import load_mod  # noqa: E402
from vantor.model.instrument import Instrument  # noqa: E402

PACKAGE = "vantor_mod_orbisto_data"
FUND = "110011"
CONTRACT = "RB2605"
START, END = date(2026, 12, 1), date(2026, 12, 16)


def fill_data_service():
    """What the maker's data service would answer: a fund's net values and a contract's daily
    trading parameters, whose long margin rises on 8 December."""
    service.reset()
    days = pd.bdate_range("2026-12-01", "2026-12-16")
    service.set_answer("fund.get_nav", FUND, pd.DataFrame(
        {"unit_net_value": [1.512, 1.518, 1.509], "acc_net_value": [3.021, 3.027, 3.018]},
        index=pd.MultiIndex.from_product([[FUND], pd.bdate_range("2026-12-01", periods=3)],
                                         names=["order_book_id", "datetime"])))
    raised = np.asarray(days >= "2026-12-08")
    service.set_trading_parameters(CONTRACT, pd.DataFrame({
        "long_margin_ratio": np.where(raised, 0.12, 0.10),
        "short_margin_ratio": np.where(raised, 0.12, 0.10),
        "commission_type": "by_money",
        "open_commission": 0.0001, "close_commission": 0.0001, "close_commission_today": 0.0003,
    }, index=pd.DatetimeIndex(days, name="trading_date")))


def main():
    fill_data_service()
    with tempfile.TemporaryDirectory() as bundle:
        env = Environment({"base": {
            "data_bundle_path": bundle, "run_type": RUN_TYPE.BACKTEST, "frequency": "1d",
            "start_date": START, "end_date": END,
            "future_info": {"RB": {"close_commission_today_ratio": 0.0}}}})
        lumeqc.init()
        env.lumeqc_init = True
        loaded = load_mod(PACKAGE, env, {"h5_minbar_path": os.path.join(bundle, "minbar"),
                                         "h5_tick_path": os.path.join(bundle, "ticks")})
        print(f"daily backtest of {START}..{END} over the data bundle at {bundle}")

        fund = vantor.api.get("fund")
        print("fund data, through the strategy API's fund namespace:")
        with ExecutionContext(EXECUTION_PHASE.ON_BAR):
            nav = fund.get_nav(FUND, "2026-12-01", "2026-12-03", ["unit_net_value"])
            units = nav["unit_net_value"].droplevel(0)
            print("  fund.get_nav    ", ", ".join(f"{d.date()}: {v}" for d, v in units.items()))
            try:
                fund.get_nav(FUND, fields=["close"])
            except Exception as error:  # the engine's argument rule refuses it
                print("  bad field       ", type(error).__name__, "-", error)
        try:
            fund.get_nav(FUND)
        except Exception as error:  # outside the strategy's phases
            print("  outside a phase ", type(error).__name__, "-", error)

        store = env.data_source._futures_trading_parameters_store
        rb = Instrument({"order_book_id": CONTRACT, "type": "Future", "underlying_symbol": "RB"})
        print(f"futures trading parameters of {CONTRACT}, from the self-updating bundle file:")
        for day in (date(2026, 12, 4), date(2026, 12, 10)):
            answer = store.get_futures_trading_parameters(rb, datetime(day.year, day.month,
                                                                       day.day, 10))
            print(f"  {day}      ", ", ".join(
                f"{name}={value.name if hasattr(value, 'name') else float(value)}"
                for name, value in answer._asdict().items()))
        with h5py.File(os.path.join(bundle, "futures_trading_parameters.h5"), "r") as h5:
            stored = h5[CONTRACT][:]
        print("  file rows        {} days, trading_dt {}..{}, close_commission_today_ratio "
              "in the file {} (the run's override is not written back)".format(
            len(stored), stored["trading_dt"][0], stored["trading_dt"][-1],
            stored["close_commission_today_ratio"][0]))
        print("  service asked    {} time(s) for {}".format(
            sum(1 for c in service.calls_of("futures.get_trading_parameters")
                if c.args[:1] == (CONTRACT,)), CONTRACT))
        loaded.tear_down(True)


if __name__ == "__main__":
    main()
