"""Asks the backtest data source for one VWAP/TWAP window of the algorithmic-order cache and
prints the answer. `show_vwap_window` is called from the backtest demo; run this file alone to
see it over a tiny minute-bar bundle that it writes itself.

Run through `make demo` (or, after `make build`, `.venv/bin/python demo/algo_window.py`)."""

import datetime
import logging
import os
import pathlib
import sys
import tempfile

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def show_vwap_window(data_source, instrument, start_minute, end_minute, day):
    """Prints the algo bar (VWAP, TWAP, volume) of `instrument` (an Instrument, or an id the
    engine knows) over the clock-minute window `start_minute`..`end_minute` on `day`."""
    bar = data_source.get_algo_bar(instrument, start_minute, end_minute, day)
    order_book_id = getattr(instrument, "order_book_id", instrument)
    window = f"{start_minute // 100:02d}:{start_minute % 100:02d}-{end_minute // 100:02d}:{end_minute % 100:02d}"
    if bar is None:
        print(f"  {order_book_id} {window} on {day:%Y-%m-%d}: no algo bar for that day")
        return None
    print(f"  {order_book_id} {window} on {day:%Y-%m-%d}: VWAP {bar['VWAP']:.4f}  "
          f"TWAP {bar['TWAP']:.4f}  volume {int(bar['volume']):,}")
    return bar


def main():
    from algo_bundle import day_bars, trading_days, write_minute_file
    from vantor.model.instrument import Instrument

    from vantor_mod_orbisto_data.data_sources.bundle_source import BundleDataSource

    # The store's progress line goes to the engine's user log.
    logging.basicConfig(level=logging.INFO, format="  [%(name)s] %(message)s", stream=sys.stdout)
    stock = Instrument({"order_book_id": "000001.XSHE", "type": "CS"})
    with tempfile.TemporaryDirectory() as bundle:
        minbar = os.path.join(bundle, "h5", "minbar")
        days = trading_days(5, 20261211)
        write_minute_file(pathlib.Path(minbar, "000001.XSHE.h5"),
                          {d: day_bars(d) for d in days})
        print(f"A minute-bar bundle of {len(days)} days in {bundle}")
        source = BundleDataSource(bundle, minbar, os.path.join(bundle, "ticks"))
        print("First request (computes the window for every day and caches it):")
        show_vwap_window(source, stock, 931, 1000, datetime.date(2026, 12, 15))
        print("Same window, another day (the window was computed once: answered from memory):")
        show_vwap_window(source, stock, 931, 1000, datetime.date(2026, 12, 17))
        print("Cache files:", sorted(os.listdir(os.path.join(bundle, "algo"))))


if __name__ == "__main__":
    main()
