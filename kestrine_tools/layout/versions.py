"""Every magic and version number the tools write or read, and what each
version can do. Other modules ask these predicates; none compares a version
with a number of its own."""
from __future__ import annotations

CONTAINER_MAGIC = b"KSTR"
CONTAINER_MAJOR = 1

# Signal records: 1 is the body alone; 2 adds the length, CRC, offset and
# exponent; 3 adds flags (a residual section).
RECORD_VERSION = 3
RECORD_VERSIONS = (1, 2, 3)

CHUNK_MAGIC = b"KSZ"
CHUNK_VERSION = 3  # lanes along a time axis
CHUNK_BOUNDED_VERSION = 4  # the same layout, records with residual sections
CHUNK_BIG_ENDIAN_VERSION = 5  # version 4's, for arrays whose samples are big-endian
CHUNK_VERSIONS = (1, 2, 3, 4, 5)

ARCHIVE_MAGIC = b"KSTM"
ARCHIVE_VERSION = 4
ARCHIVE_VERSIONS = (1, 2, 3, 4)
TRAILER_MAGIC = b"KSTI"


def newer(version: int, versions: tuple[int, ...]) -> bool:
    """Whether `version` comes from a newer release than this one."""
    return version > max(versions)


def record_is_checked(version: int) -> bool:
    """Length, CRC, offset and exponent before the body."""
    return version >= 2


def record_has_flags(version: int) -> bool:
    return version >= 3


def chunk_is_checked(version: int) -> bool:
    return version >= 2


def chunk_has_lanes(version: int) -> bool:
    """A time axis and one record per lane (before: one record, the chunk
    flattened in memory order, floats only)."""
    return version >= 3


def chunk_has_byte_order(version: int) -> bool:
    """A flag in the order byte: the array was big-endian, and is decoded so."""
    return version >= 5


def chunk_record_version(version: int) -> int:
    """The version of the records inside a chunk frame."""
    return min(version, RECORD_VERSION)


def chunk_version(bounded: bool, big_endian: bool = False) -> int:
    """The oldest version that holds such a chunk (little-endian and
    single-byte arrays keep the bytes older releases read)."""
    if big_endian:
        return CHUNK_BIG_ENDIAN_VERSION
    return CHUNK_BOUNDED_VERSION if bounded else CHUNK_VERSION


def archive_is_checked(version: int) -> bool:
    """A CRC after the fixed head."""
    return version >= 2


def archive_has_blocks(version: int) -> bool:
    """Metadata and exact columns, a rate in float64, every source kind and sample format."""
    return version >= 3


def archive_has_index(version: int) -> bool:
    """Records in blocks, found through an index and trailer; the head names
    the records' version."""
    return version >= 4


def archive_may_hold(record_version: int) -> bool:
    """Whether an archive that names its records' version may name this one."""
    return record_version in RECORD_VERSIONS and record_is_checked(record_version)


def archive_record_version(version: int) -> int:
    """The records inside archives that do not name their version."""
    return {1: 1, 2: 2, 3: 2}[version]
