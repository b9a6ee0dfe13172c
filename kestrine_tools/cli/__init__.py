"""The `kestrine` command: `parser` reads the command line into a settings
object, one module per command acts on it (`compress`, `decompress`,
`inspect` for verify and info, `bench`), `report` words the results,
`files` publishes outputs atomically, `progress` draws the bar.
`command.main` runs a command and maps errors to exit codes, in one place.

`main` here is the `kestrine` program's entry point: it imports the tool
itself, so that Ctrl-C while the imports run (numpy and the codec take a
moment) is one line and exit 130 too, not a traceback; the package's
`__init__` imports nothing heavy for the same reason."""
import sys


def main(argv: list[str] | None = None) -> int:
    try:
        from .command import main as run
    except KeyboardInterrupt:
        print("kestrine: error: interrupted", file=sys.stderr)
        return 130
    return run(argv)


__all__ = ["main"]
