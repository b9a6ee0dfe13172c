"""Progress on stderr that stays silent for short jobs: a bar redrawn in
place on a terminal, a plain line at every tenth of the work otherwise (a
log file or a pipe gets no carriage returns)."""
from __future__ import annotations

import sys
import time


class Progress:
    """Draws only once `delay` seconds have passed, so jobs that finish
    quickly print nothing."""

    def __init__(self, total: int, label: str, *, enabled: bool = True, stream=None, delay: float = 1.0,
                 clock=time.monotonic, width: int = 30, interactive: bool | None = None):
        self.total, self.label, self.enabled = max(total, 1), label, enabled
        self.stream = stream if stream is not None else sys.stderr
        if interactive is None:
            isatty = getattr(self.stream, "isatty", None)
            interactive = bool(isatty and isatty())
        self.interactive = interactive
        self.shown = 0  # tenths of the work reported in plain lines
        self.clock, self.width = clock, width
        self.start = clock()
        self.delay = delay
        self.done = 0
        self.drawn = False

    def advance(self, steps: int = 1) -> None:
        self.done = min(self.done + steps, self.total)
        if self.enabled and (self.drawn or self.clock() - self.start >= self.delay):
            self._draw()

    def _draw(self) -> None:
        if not self.interactive:
            tenths = 10 * self.done // self.total
            if tenths > self.shown or not self.drawn:
                self.shown = tenths
                self.stream.write(f"{self.label}: {self.done}/{self.total}\n")
                self.stream.flush()
                self.drawn = True
            return
        filled = self.width * self.done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {self.done}/{self.total}")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn and self.interactive:
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
