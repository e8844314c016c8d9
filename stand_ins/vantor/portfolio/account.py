"""A minimal account record (validators receive one and may ignore it)."""


class Account:
    def __init__(self, account_type="STOCK", total_cash=0.0):
        self.type = account_type
        self.total_cash = total_cash

    def __repr__(self):
        return "Account({!r})".format(self.type)
