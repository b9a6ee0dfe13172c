"""The `kestrine` command: `parser` reads the command line into a settings
object, one module per command acts on it (`compress`, `decompress`,
`inspect` for verify and info, `bench`), `report` words the results,
`files` publishes outputs atomically, `progress` draws the bar.
`command.main` runs a command and maps errors to exit codes, in one place."""
from .command import main

__all__ = ["main"]
