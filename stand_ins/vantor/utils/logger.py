"""The engine's loggers.

Each is a thin wrapper over a standard ``logging`` logger that propagates, so pytest's
``caplog`` sees every record under the names ``vantor.system_log``, ``vantor.user_system_log``
and ``vantor.user_log``. ``warn`` is a plain alias of ``warning`` (no deprecation warning).
Extra positional or keyword arguments fill ``{}`` placeholders with ``str.format``.
"""

import logging


class EngineLogger:
    def __init__(self, name):
        self.name = name
        self.logger = logging.getLogger(name)
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = True

    def _log(self, level, message, args, kwargs):
        if args or kwargs:
            message = str(message).format(*args, **kwargs)
        self.logger.log(level, message)

    def debug(self, message, *args, **kwargs):
        self._log(logging.DEBUG, message, args, kwargs)

    def info(self, message, *args, **kwargs):
        self._log(logging.INFO, message, args, kwargs)

    def warning(self, message, *args, **kwargs):
        self._log(logging.WARNING, message, args, kwargs)

    warn = warning

    def error(self, message, *args, **kwargs):
        self._log(logging.ERROR, message, args, kwargs)

    def exception(self, message, *args, **kwargs):
        if args or kwargs:
            message = str(message).format(*args, **kwargs)
        self.logger.exception(message)

    def critical(self, message, *args, **kwargs):
        self._log(logging.CRITICAL, message, args, kwargs)

    def __repr__(self):
        return f"EngineLogger({self.name!r})"


system_log = EngineLogger("vantor.system_log")
user_system_log = EngineLogger("vantor.user_system_log")
user_log = EngineLogger("vantor.user_log")
std_log = EngineLogger("vantor.std_log")
