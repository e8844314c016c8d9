"""The stand-in client's low-level connection."""

from lumeqc._service import service


@service("client.execute")
def _execute(method, *args, **kwargs):
    return []


class Client:
    def execute(self, method, *args, **kwargs):
        """A raw service call, recorded as ``client.execute`` without the client object;
        answered through ``set_answer("client.execute", key, value)`` keyed by its leading
        arguments (``("get_tickbar", order_book_id)``), else an empty list."""
        return _execute(method, *args, **kwargs)


_client = Client()


@service("client.get_client")
def get_client():
    return _client
