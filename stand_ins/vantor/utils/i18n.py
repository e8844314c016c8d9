"""Translation of user-facing messages.

By default a message is its own translation. Tests can install a table with
``set_translations`` to check that a caller translates before it fills placeholders.
"""

_translations = {}


def gettext(message):
    return _translations.get(message, message)


def identity(message):
    return message


def set_translations(mapping):
    """Replace the translation table (``None`` or an empty mapping restores identity)."""
    _translations.clear()
    if mapping:
        _translations.update(mapping)


_ = gettext
