"""On-disk layouts: bytes to and from typed objects, and nothing else.

One module per layout, each owning its offsets and checks: `container` (the
codec's header, read without decoding), `record` (the signal record that
chunk frames and archives both embed), `residual` (a record's residual
section), `chunk` (the codecs' chunk frame), `archive` (the command-line
tool's file: head, metadata, exact columns, index, trailer). `versions`
names every magic and version and what each version can do; `framing`
holds the checksummed block they share. Nothing here compresses, decodes or
imports the codec.
"""
