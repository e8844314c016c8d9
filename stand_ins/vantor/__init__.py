"""Stand-in of the vantor engine for developing and testing plug-ins."""

from vantor.api import export_as_api, register_api

__version__ = "0.0.0+stand-in"

__all__ = ["export_as_api", "register_api"]
