"""Market-data plug-in for the vantor engine.

The engine's mod loader calls :func:`load_mod` and merges ``__config__`` under the run's own
configuration section of this plug-in.
"""

import os

__config__ = {
    # Redis server of the live quote cache, read in every run that is not a backtest.
    "redis_url": "redis://127.0.0.1:6379/0",
    # Folders of the data bundle's per-instrument minute-bar and tick files (backtests).
    "h5_minbar_path": os.path.expanduser("~/.vantor/bundle/h5/minbar"),
    "h5_tick_path": os.path.expanduser("~/.vantor/bundle/ticks"),
    # Where backtest ticks come from: "h5" (the bundle's tick files) or "service".
    "tick_type": "h5",
}


def load_mod():
    # Publishes the strategy API's `fund` namespace. Imported here, when the engine loads the
    # plug-in, rather than with the package: importing the package (or its mod module) must
    # not load the data-service client.
    from . import fund_queries  # noqa: F401
    from .mod import OrbistoDataMod

    return OrbistoDataMod()
