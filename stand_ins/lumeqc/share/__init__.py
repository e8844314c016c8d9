from lumeqc.share import errors  # noqa: F401
