"""`kestrine verify FILE` and `kestrine info FILE`: what a file is, whether
it decodes, and what it holds."""
from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path

import numpy as np

from ..blocks.read import ArchiveFile
from ..blocks.workers import Workers
from ..codecs.chunk import decode_chunk
from ..errors import DamagedError, KestrineToolsError, UsageError
from ..layout import versions
from ..layout.archive import is_archive
from ..layout.container import Header, read_header
from ..signal import codec
from . import pipes, report
from .parser import Info, Verify


def file_kind(path: str) -> str:
    """What the file is: "archive", "container" or "chunk"."""
    with open(path, "rb") as file:
        magic = file.read(4)
    if not magic:
        raise DamagedError("the file is empty", where=path)
    if is_archive(magic):
        return "archive"
    if magic == versions.CONTAINER_MAGIC:
        return "container"
    if magic[:len(versions.CHUNK_MAGIC)] == versions.CHUNK_MAGIC:
        return "chunk"
    raise DamagedError("not a Kestrine archive, container or chunk", where=path)


def decode_container(data: bytes, header: Header) -> np.ndarray:
    try:
        return codec.decompress(data)
    except MemoryError:
        raise DamagedError(f"the container claims {header.sample_count} samples, more than can be decoded "
                           f"here") from None


def verify(job: Verify) -> None:
    with pipes.input_file(job.file, "kst") as local:
        _verify(dataclasses.replace(job, file=local), pipes.shown(job.file, local))


def _verify(job: Verify, shown: str) -> None:
    what = file_kind(job.file)
    try:
        if what == "chunk":
            samples = decode_chunk(Path(job.file).read_bytes())
            print(f"{shown}: OK, codec chunk of {samples.size} {samples.dtype} values, checksums match")
        elif what == "container":
            data = Path(job.file).read_bytes()
            header = read_header(data)
            decode_container(data, header)
            print(f"{shown}: OK, bare container of {header.sample_count} samples "
                  f"(it carries no checksum: decoded without error)")
        else:
            with ArchiveFile(job.file) as archive, Workers(job.jobs) as workers:
                for _results in archive.decoded(0, max(archive.lengths), workers):
                    pass
            version = archive.head.version
            sums = ("checksums match" if versions.archive_is_checked(version)
                    else f"version {version} carries no checksums: decoded without error")
            count = sum(map(len, archive.refs))
            blocks = f" in {count} blocks" if versions.archive_has_index(version) else ""
            print(f"{shown}: OK, archive version {version}, {archive.channels} channel(s) of "
                  f"{archive.lengths[0]} samples{blocks}, {sums}")
    except KestrineToolsError as exc:
        raise exc.within(job.file) from None


def info(job: Info) -> None:
    with pipes.input_file(job.file, "kst") as local:
        _info(dataclasses.replace(job, file=local))


def _info(job: Info) -> None:
    what = file_kind(job.file)
    if what == "chunk":
        raise UsageError("a codec chunk; `kestrine verify` checks it", where=job.file)
    try:
        if what == "archive":
            with ArchiveFile(job.file) as archive:
                found = report.archive_info(archive, os.path.getsize(job.file))
            if not job.json:
                report.archive(found)
        else:
            header = read_header(Path(job.file).read_bytes())
            found = {"kind": "container", "bytes": os.path.getsize(job.file)} | report.header_fields(header)
            if not job.json:
                for line in report.describe(header):
                    print(line)
    except KestrineToolsError as exc:
        raise exc.within(job.file) from None
    if job.json:
        print(json.dumps(found, indent=2, allow_nan=False))
