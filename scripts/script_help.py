"""`--help` for the demo and benchmark scripts: the script's own docstring is its help.

A script without arguments calls, before its heavy imports (so that --help works before the
package is built)::

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
    from script_help import answer_help  # noqa: E402

    answer_help(__doc__)

A script with arguments takes `script_parser(__doc__)`, adds them and calls `parse_args()`.
"""

import argparse


def script_parser(doc):
    """An argument parser whose --help prints `doc` as written."""
    return argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)


def answer_help(doc):
    """Prints `doc` and exits for -h/--help; any other argument is a usage error (exit 2)."""
    script_parser(doc).parse_args()
