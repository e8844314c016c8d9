"""Events and the run's event bus.

Listeners of one event type run in list order; ``add_listener`` appends and
``prepend_listener`` puts a listener first. A listener that returns ``True`` stops the
event: later listeners of that event are not called.
"""

from collections import defaultdict
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    POST_SYSTEM_RESTORED = "post_system_restored"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    OPEN_AUCTION = "open_auction"
    PRE_OPEN_AUCTION = "pre_open_auction"
    POST_OPEN_AUCTION = "post_open_auction"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    PRE_TICK = "pre_tick"
    TICK = "tick"
    POST_TICK = "post_tick"
    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    POST_UNIVERSE_CHANGED = "post_universe_changed"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_REJECT = "order_creation_reject"
    DO_PERSIST = "do_persist"


class Event:
    """An event of the run: its type plus whatever keyword data its producer gives
    (``calendar_dt``, ``trading_dt``, ``tick``, ``universe``...), kept as attributes."""

    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        items = ", ".join("{}={!r}".format(k, v) for k, v in self.__dict__.items()
                          if k != "event_type")
        return "Event({}{})".format(self.event_type, ", " + items if items else "")


class EventBus:
    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners[event_type].insert(0, listener)

    def listeners(self, event_type):
        """A copy of the listeners of ``event_type``, in calling order."""
        return list(self._listeners[event_type])

    def publish_event(self, event):
        # A copy: listeners registered while dispatching wait for the next event.
        for listener in list(self._listeners[event.event_type]):
            if listener(event) is True:
                break
