"""The plug-in's data sources, loaded on first use so that a backtest never imports the
paper-trading source (and with it Redis) and a paper-trading run never imports the bundle one."""

__all__ = ["BundleDataSource", "LiveSimSource"]


def __getattr__(name):
    if name == "BundleDataSource":
        from .bundle_source import BundleDataSource

        return BundleDataSource
    if name == "LiveSimSource":
        from .live_sim_source import LiveSimSource

        return LiveSimSource
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
