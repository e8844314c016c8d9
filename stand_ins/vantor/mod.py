"""Loading and stopping plug-ins.

A plug-in package exposes ``load_mod()``, returning its mod object, and ``__config__``, the
defaults of its configuration section. ``load_mod`` merges the run's section over those
defaults, starts the mod and returns a ``LoadedMod`` whose ``tear_down`` stops it.
"""

import importlib

from vantor.environment import ConfigSection


class LoadedMod:
    def __init__(self, name, mod, config):
        self.name = name
        self.mod = mod
        self.config = config

    def tear_down(self, success=True, exception=None):
        return self.mod.tear_down(success, exception)


def load_mod(package_name, env, mod_config=None):
    package = importlib.import_module(package_name)
    config = ConfigSection(getattr(package, "__config__", {}) or {})
    config.update(dict(mod_config or {}))
    mod = package.load_mod()
    env.mod_dict[package_name] = mod
    mod.start_up(env, config)
    return LoadedMod(package_name, mod, config)


def tear_down(loaded_mod, success=True, exception=None):
    return loaded_mod.tear_down(success, exception)
