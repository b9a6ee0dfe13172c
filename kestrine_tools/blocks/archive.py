"""Archives held whole in memory: read and verified at once, or made from
one record per channel. Files on disk are read a block at a time by
`blocks.read.ArchiveFile`; both check records against the index the same way."""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from ..errors import DamagedError, KestrineToolsError
from ..layout import versions
from ..layout.archive import ArchiveHead, BlockRef, pack_tail, read_head, read_index, read_trailer
from ..signal.record import Record, read_record


@dataclass
class Archive:
    head: ArchiveHead
    blocks: list[list[Record]] = field(default_factory=list)  # per channel, its blocks in time order

    @property
    def records(self) -> list[Record]:
        """Every block of every channel, channel by channel."""
        return [record for channel in self.blocks for record in channel]

    @property
    def channels(self) -> int:
        return len(self.blocks)

    @property
    def version(self) -> int:
        return self.head.version

    @property
    def source(self) -> str:
        return self.head.source

    @property
    def sample_format(self) -> str:
        return self.head.sample_format

    @property
    def rate(self) -> float:
        return self.head.rate

    @property
    def meta(self) -> dict:
        return self.head.meta

    @property
    def exact(self) -> list[np.ndarray]:
        return self.head.exact


def where(channel: int, number: int, blocks: int) -> str:
    """The place a message names: the channel, and the block where there are several."""
    return f"channel {channel}" + (f", block {number}" if blocks > 1 else "")


def read_block_record(buf, ref: BlockRef, version: int, place: str) -> Record:
    """The record of one block, checked against the index (`buf` holds the archive from `ref.offset`)."""
    try:
        record = read_record(buf, 0, version)
    except KestrineToolsError as exc:
        raise exc.within(place) from None
    if record.end != ref.end - ref.offset or record.sample_count != ref.count:
        raise DamagedError("the record disagrees with the archive's index", where=place)
    return record


def read_archive(data: bytes) -> Archive:
    """Parse and verify an archive (any version); errors name the channel."""
    head = read_head(data)
    archive = Archive(head)
    if versions.archive_has_index(head.version):
        index_offset = read_trailer(data, len(data))
        buf = memoryview(data)
        table = read_index(buf[index_offset:], index_offset, head.channels, head.end)
        for index, refs in enumerate(table):
            archive.blocks.append([read_block_record(buf[ref.offset:ref.end], ref, head.record_version,
                                                     where(index, number, len(refs)))
                                   for number, ref in enumerate(refs)])
        return archive
    offset = head.end
    for index in range(head.channels):
        try:
            record = read_record(data, offset, head.record_version)
        except KestrineToolsError as exc:
            raise exc.within(f"channel {index}") from None
        archive.blocks.append([record])
        offset = record.end
    if offset != len(data):
        raise DamagedError(f"corrupt archive: {len(data) - offset} unexpected bytes after the last channel")
    return archive


def write_archive(source: str, sample_format: str, rate: float, records: list[bytes], meta: dict | None = None,
                  exact: list[np.ndarray] = ()) -> bytes:
    """An archive of one record per channel, in memory."""
    head = ArchiveHead(source, sample_format, rate, len(records), meta=meta or {}, exact=list(exact)).pack()
    blocks, at = [], len(head)
    for record in records:
        count = read_record(record).sample_count
        blocks.append([(at, count)] if count else [])
        at += len(record)
    return b"".join((head, *records, pack_tail(len(head), at, blocks)))
