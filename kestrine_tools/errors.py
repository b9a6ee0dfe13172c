"""The one error type of the companion tools.

Every failure the tools report on purpose is a `KestrineToolsError` (a
`ValueError`, so handlers written for the codecs' ValueErrors keep working)
of one of four kinds:

- `DamagedError`: input that is not what it claims (checksums, truncation,
  forged counts, files a format's reader refuses);
- `UnsupportedError`: sound input or options this version cannot handle (a
  newer version's file, a missing optional package, a sample type no format
  holds);
- `UsageError`: arguments that do not fit together;
- `OutputError`: an output that cannot or must not be written.

Context is added by wrapping: `error.within("channel 2, block 5")` gives the
same error with that place in front of its message, so a message is written
once, where it happens, and never rebuilt. The command-line tool turns kinds
into exit codes in one place (`kestrine_tools.cli.main`).
"""
from __future__ import annotations


class KestrineToolsError(ValueError):
    kind = "damaged"

    def __init__(self, message: str, *, where: str | None = None):
        super().__init__(message)
        self.message, self.where = message, where

    def within(self, where: str | None) -> KestrineToolsError:
        """This error, placed inside `where` (the outer place comes first)."""
        if not where:
            return self
        inner = f"{where}: {self.where}" if self.where else where
        wrapped = type(self)(self.message, where=inner)
        wrapped.__cause__, wrapped.__traceback__ = self.__cause__, self.__traceback__
        return wrapped

    def __str__(self) -> str:
        return f"{self.where}: {self.message}" if self.where else self.message

    def __reduce__(self):  # workers in other processes send errors back pickled
        return _rebuild, (type(self), self.message, self.where)


def _rebuild(cls, message, where):
    return cls(message, where=where)


class DamagedError(KestrineToolsError):
    kind = "damaged"


class UnsupportedError(KestrineToolsError):
    kind = "unsupported"


class UnsupportedTypeError(UnsupportedError, TypeError):
    """Samples of a type the codecs do not store (a TypeError, as numcodecs' codecs raise)."""


class UsageError(KestrineToolsError):
    kind = "usage"


class OutputError(KestrineToolsError):
    kind = "output"
