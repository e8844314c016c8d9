"""Fund queries of the stand-in client: recorded, answered through ``lumeqc.testing``
(None by default)."""

from lumeqc._service import service


@service("fund.all_instruments")
def all_instruments(date=None, market="cn"):
    return None


@service("fund.instruments")
def instruments(order_book_ids, market="cn"):
    return None


@service("fund.get_holdings")
def get_holdings(order_book_id, date=None, market="cn"):
    return None


@service("fund.get_asset_allocation")
def get_asset_allocation(order_book_id, date=None, market="cn"):
    return None


@service("fund.get_dividend")
def get_dividend(order_book_id, market="cn"):
    return None


@service("fund.get_split")
def get_split(order_book_id, market="cn"):
    return None


@service("fund.get_manager")
def get_manager(order_book_ids, market="cn"):
    return None


@service("fund.get_nav")
def get_nav(order_book_ids, start_date=None, end_date=None, fields=None, market="cn"):
    return None


@service("fund.get_ratings")
def get_ratings(order_book_id, date=None, market="cn"):
    return None


@service("fund.get_units_change")
def get_units_change(order_book_id, date=None, market="cn"):
    return None
