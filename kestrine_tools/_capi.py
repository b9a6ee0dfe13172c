"""kestrine-config: where the C interface (kestrine.h, libkestrine) is installed.

    cc prog.c $(kestrine-config --cflags --libs)
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def include_dir() -> Path:
    return HERE / "include"


def lib_dir() -> Path:
    return HERE / "lib"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kestrine-config", description="Compiler and linker flags for "
                                     "Kestrine's C interface.")
    parser.add_argument("--cflags", action="store_true", help="the include flag for kestrine.h")
    parser.add_argument("--libs", action="store_true", help="the flags that link libkestrine")
    parser.add_argument("--libdir", action="store_true", help="the folder libkestrine is in")
    parser.add_argument("--includedir", action="store_true", help="the folder kestrine.h is in")
    parser.add_argument("--version", action="store_true", help="the library's version")
    args = parser.parse_args(argv)
    if (args.cflags or args.libs or args.libdir or args.includedir) and not (include_dir() / "kestrine.h").is_file():
        print(f"kestrine-config: error: the C interface is not installed beside {HERE} (the wheel installs it; "
              f"a source tree has none)", file=sys.stderr)
        return 1
    words = []
    if args.cflags:
        words.append(f"-I{include_dir()}")
    if args.libs:
        # the run path lets programs find the library where the wheel put it
        words.append(f"-L{lib_dir()} -Wl,-rpath,{lib_dir()} -lkestrine")
    if args.libdir:
        words.append(str(lib_dir()))
    if args.includedir:
        words.append(str(include_dir()))
    if args.version:
        from importlib.metadata import version
        words.append(version("kestrine"))
    if not words:
        parser.print_help()
        return 1
    print(" ".join(words))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
