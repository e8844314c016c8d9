"""A bounded run loop over the installed event source.

Each event pulled from ``env.event_source.events(start_date, end_date, frequency)`` sets the
environment's clocks from its ``calendar_dt`` and ``trading_dt`` (when it has them) and is
published on the event bus inside its phase: a before-trading event is preceded by
``PRE_BEFORE_TRADING`` and followed by ``POST_BEFORE_TRADING``; likewise ``PRE_BAR``/
``POST_BAR``, ``PRE_TICK``/``POST_TICK`` and ``PRE_AFTER_TRADING``/``POST_AFTER_TRADING``.
"""

from vantor.core.events import EVENT, Event

PHASES = {
    EVENT.BEFORE_TRADING: (EVENT.PRE_BEFORE_TRADING, EVENT.POST_BEFORE_TRADING),
    EVENT.OPEN_AUCTION: (EVENT.PRE_OPEN_AUCTION, EVENT.POST_OPEN_AUCTION),
    EVENT.BAR: (EVENT.PRE_BAR, EVENT.POST_BAR),
    EVENT.TICK: (EVENT.PRE_TICK, EVENT.POST_TICK),
    EVENT.AFTER_TRADING: (EVENT.PRE_AFTER_TRADING, EVENT.POST_AFTER_TRADING),
}


def _companion(event_type, event):
    return Event(event_type, **{k: v for k, v in event.__dict__.items() if k != "event_type"})


def run(env, start_date, end_date, frequency, max_events=None):
    """Pull at most ``max_events`` events (all when None) and publish them; returns the
    events pulled, in order."""
    pulled = []
    if env.event_source is None or max_events == 0:
        return pulled
    bus = env.event_bus
    for event in env.event_source.events(start_date, end_date, frequency):
        pulled.append(event)
        calendar_dt = getattr(event, "calendar_dt", None)
        trading_dt = getattr(event, "trading_dt", None)
        if calendar_dt is not None:
            env.calendar_dt = calendar_dt
        if trading_dt is not None:
            env.trading_dt = trading_dt
        pre, post = PHASES.get(event.event_type, (None, None))
        if pre is not None:
            bus.publish_event(_companion(pre, event))
        bus.publish_event(event)
        if post is not None:
            bus.publish_event(_companion(post, event))
        if max_events is not None and len(pulled) >= max_events:
            break
    return pulled
