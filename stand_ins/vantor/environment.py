"""The run-wide environment: configuration, event bus, installed components, clocks and
universe. The most recently constructed ``Environment`` is the current one."""

from vantor.const import RUN_TYPE
from vantor.core.events import EVENT, Event, EventBus
from vantor.utils.logger import system_log, user_system_log, user_log


class ConfigSection(dict):
    """A configuration section: a dict whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("configuration has no key {!r}".format(name)) from None

    def __setattr__(self, name, value):
        self[name] = value


DEFAULT_BASE = {
    "data_bundle_path": "",
    "run_type": RUN_TYPE.BACKTEST,
    "frequency": "1d",
    "future_info": {},
    "accounts": {"STOCK": 1000000},
    "start_date": None,
    "end_date": None,
}


def make_config(config=None):
    """A configuration from a nested dict: ``config.base.frequency``, ``config.mod.<name>.x``.

    Sections and the per-plug-in sections under ``mod`` read by attribute; values inside a
    section (``future_info``, ``accounts``) stay as given. ``base`` starts from
    ``DEFAULT_BASE``.
    """
    if isinstance(config, ConfigSection):
        return config
    config = dict(config or {})
    result = ConfigSection()
    for name, section in config.items():
        result[name] = ConfigSection(section) if isinstance(section, dict) else section
    base = ConfigSection(DEFAULT_BASE)
    base.update(result.get("base", {}))
    result["base"] = base
    mods = ConfigSection()
    for name, section in dict(result.get("mod", {})).items():
        mods[name] = ConfigSection(section) if isinstance(section, dict) else section
    result["mod"] = mods
    result.setdefault("extra", ConfigSection())
    return result


class Environment:
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = make_config(config)
        self.event_bus = EventBus()
        self.data_source = None
        self.data_proxy = None
        self._price_board = None
        self.event_source = None
        self.frontend_validators = []
        self.system_log = system_log
        self.user_system_log = user_system_log
        self.user_log = user_log
        self.calendar_dt = None
        self.trading_dt = None
        self.lumeqc_init = False
        self.mod_dict = {}
        self._universe = set()

    @classmethod
    def get_instance(cls):
        if cls._env is None:
            raise RuntimeError("the engine's environment has not been created")
        return cls._env

    @classmethod
    def reset_instance(cls):
        """Forget the current environment (tests: one fresh environment per test)."""
        cls._env = None

    # components

    def set_data_source(self, data_source):
        from vantor.data.data_proxy import DataProxy

        self.data_source = data_source
        self.data_proxy = DataProxy(data_source, self.price_board)

    @property
    def price_board(self):
        return self._price_board

    @price_board.setter
    def price_board(self, price_board):
        # Boards are installed by assignment as well as by the setter: both reach the proxy.
        self._price_board = price_board
        if self.data_proxy is not None:
            self.data_proxy.set_price_board(price_board)

    def set_price_board(self, price_board):
        self.price_board = price_board

    def set_event_source(self, event_source):
        self.event_source = event_source

    def add_frontend_validator(self, validator):
        self.frontend_validators.append(validator)

    def validate_submission(self, order, account=None):
        """The first refusal text of the front-end validators, or None when all accept."""
        for validator in self.frontend_validators:
            reason = validator.validate_submission(order, account)
            if reason is not None:
                return reason
        return None

    def validate_cancellation(self, order, account=None):
        for validator in self.frontend_validators:
            reason = validator.validate_cancellation(order, account)
            if reason is not None:
                return reason
        return None

    # universe

    def get_universe(self):
        """A copy: later changes of the universe leave it untouched."""
        return set(self._universe)

    def update_universe(self, universe):
        """Replace the universe and publish ``POST_UNIVERSE_CHANGED`` when it changed."""
        universe = set(universe)
        if universe != self._universe:
            self._universe = universe
            self.event_bus.publish_event(
                Event(EVENT.POST_UNIVERSE_CHANGED, universe=set(universe)))

    # data shortcuts

    def get_instrument(self, order_book_id):
        return self.data_proxy.instrument(order_book_id)

    def get_bar(self, order_book_id):
        """The current bar of the run's frequency at the calendar time; an all-NaN bar when
        the source has none."""
        from vantor.model.bar import NANDict, BarObject

        bar = self.data_proxy.get_bar(order_book_id, self.calendar_dt,
                                      self.config.base.frequency)
        if bar is None:
            return BarObject(self.data_proxy.instrument(order_book_id), NANDict,
                             self.calendar_dt)
        return bar

    def get_last_price(self, order_book_id):
        return self.price_board.get_last_price(order_book_id)
