"""The backtest demo's section on the algorithmic-order cache: one VWAP/TWAP window asked of
the backtest data source."""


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
