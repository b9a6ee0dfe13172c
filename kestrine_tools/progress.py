"""A plain-text progress bar on stderr that stays silent for short jobs."""
from __future__ import annotations

import sys
import time


class Progress:
    """Draws only once `delay` seconds have passed, so jobs that finish
    quickly print nothing."""

    def __init__(self, total: int, label: str, *, enabled: bool = True, stream=None, delay: float = 1.0,
                 clock=time.monotonic, width: int = 30):
        self.total, self.label, self.enabled = max(total, 1), label, enabled
        self.stream = stream if stream is not None else sys.stderr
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
        filled = self.width * self.done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {self.done}/{self.total}")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
