"""The engine's price board of bar runs: prices of the current bar."""

import numpy as np

from vantor.environment import Environment
from vantor.interface import AbstractPriceBoard


class BarDictPriceBoard(AbstractPriceBoard):
    """Last price and limits from ``Environment.get_bar`` (the current bar of the run's
    frequency at the engine's calendar time); no order-book depth, so NaN best prices."""

    def __init__(self):
        self._env = Environment.get_instance()

    def get_last_price(self, order_book_id):
        return self._env.get_bar(order_book_id).last

    def get_limit_up(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_up

    def get_limit_down(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_down

    def get_a1(self, order_book_id):
        return np.nan

    def get_b1(self, order_book_id):
        return np.nan
