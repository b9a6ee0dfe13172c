"""Long recordings: archives written and read a block at a time.

Each channel is cut into blocks of consecutive samples (`DEFAULT_BLOCK`),
each stored as a signal record of its own, so that

- compressing reads the input a window of blocks at a time and appends the
  records to the output as they finish: memory depends on the block size,
  not on the recording's length;
- blocks are independent, so they are compressed and decoded on every core
  (`blocks.workers.Workers`), and the bytes written do not depend on how many;
- the archive's index (offset and sample count of every block) lets a
  reader decode only the blocks a range of samples needs (`read_range`).

A quality target (`Request.goal`) applies to the whole file: the settings
are searched on a few stretches of each channel, every block is then
compressed with them, and the result is measured over the whole file from
each block's round trip. A per-block bound (max error) is checked on every
block and a block that misses gets settings of its own; a whole-file SNR
that misses tightens the target and compresses the file again.

`plan` says what each block is made with and makes one; `write` writes a
file's blocks (`compress_file`); `read` reads an archive on disk a block at
a time (`ArchiveFile`, `read_range`); `archive` holds a whole archive in
memory; `workers` spreads the blocks over the cores.
"""
