import sys

from .cli import main

# guarded: worker processes import the main module again
if __name__ == "__main__":
    sys.exit(main())
