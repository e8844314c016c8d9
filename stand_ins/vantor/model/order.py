"""A minimal order record: what validators and the price boards read of an order."""

import itertools

_ids = itertools.count(1)


class Order:
    def __init__(self, order_book_id, quantity=0, side=None, price=None, datetime=None,
                 position_effect=None):
        self.order_id = next(_ids)
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.price = price
        self.datetime = datetime
        self.position_effect = position_effect

    def __repr__(self):
        return "Order({!r}, quantity={!r}, side={!r})".format(
            self.order_book_id, self.quantity, self.side)
