"""The README and the documentation as a reader meets them: every code block
runs as written, the site builds strictly, and the README's links resolve.

Blocks run per page, in order, in a fresh folder of the page's own:
```python blocks in one namespace, ```sh blocks a line at a time (each a
`kestrine` command or `cmp`; `! kestrine ...` for a refusal, `| head -N` for
a reader that stops early), ```text blocks not at all. An HTML comment right
before a block may say `<!-- needs: MODULE ... -->` (skipped where a module
is missing) or `<!-- not run: REASON -->`."""
import filecmp
import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
try:
    import kestrine_tools  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT))

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
LANGUAGES = {"python", "sh", "text"}
SH_COMMANDS = {"kestrine", "cmp"}
# Blocks that cannot run in a test stay few, each with its reason.
MAX_NOT_RUN = 6

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)
MARKER = re.compile(r"<!--\s*(not run|needs):(.*?)-->", re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")


@dataclass(frozen=True)
class Block:
    page: Path
    line: int
    language: str
    code: str
    needs: tuple[str, ...] = ()
    not_run: str | None = None

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def page_blocks(page: Path) -> list[Block]:
    text = page.read_text()
    blocks, end = [], 0
    for match in FENCE.finditer(text):
        before = text[end:match.start()].rstrip()
        needs, not_run = (), None
        marks = list(MARKER.finditer(before))
        if marks and marks[-1].end() == len(before):
            kind, value = marks[-1].group(1), marks[-1].group(2).strip()
            if kind == "needs":
                needs = tuple(value.split())
            else:
                not_run = value
        blocks.append(Block(page, text.count("\n", 0, match.start()) + 1, match.group(1).strip(),
                            match.group(2), needs, not_run))
        end = match.end()
    return blocks


BLOCKS = [block for page in PAGES for block in page_blocks(page)]
RUNNABLE = [b for b in BLOCKS if b.language != "text" and b.not_run is None]


class PageRun:
    """One page's folder and namespace, and which of its blocks have run."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.namespace: dict = {"__name__": "__doc_page__"}
        self.done: set[int] = set()


@pytest.fixture(scope="module")
def page_runs(tmp_path_factory):
    runs: dict[Path, PageRun] = {}

    def get(page: Path) -> PageRun:
        if page not in runs:
            runs[page] = PageRun(tmp_path_factory.mktemp(page.stem))
        return runs[page]

    return get


def missing_modules(block: Block) -> list[str]:
    modules = set(block.needs)
    if block.language == "python":
        modules |= set(re.findall(r"^(?:import|from) (\w+)", block.code, re.M))
    missing = []
    for module in sorted(modules):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    return missing


def run_python(block: Block, run: PageRun):
    cwd = os.getcwd()
    os.chdir(run.folder)
    try:
        exec(compile(block.code, block.name, "exec"), run.namespace)
    finally:
        os.chdir(cwd)


def sh_commands(block: Block):
    """(line, words, expect refusal, lines kept by `| head -N` or None) of
    every command of a shell block."""
    for number, line in enumerate(block.code.splitlines(), block.line + 1):
        words = shlex.split(line, comments=True)
        if not words:
            continue
        refused = words[0] == "!"
        words = words[1:] if refused else words
        head = None
        if "|" in words:
            pipe = words[words.index("|") + 1:]
            words = words[:words.index("|")]
            assert len(pipe) == 2 and pipe[0] == "head" and re.fullmatch(r"-\d+", pipe[1]), (
                f"{block.page.name}:{number}: only `| head -N` may follow a command")
            head = int(pipe[1][1:])
        assert words and words[0] in SH_COMMANDS, (
            f"{block.page.name}:{number}: a shell block runs {sorted(SH_COMMANDS)} only; "
            f"mark others <!-- not run: why -->")
        yield number, words, refused, head


def run_command(words: list[str], head: int | None, folder: Path) -> tuple[int, str]:
    """Exit code and stderr of one command, run without a shell (the ARM
    root the suite also runs in has none)."""
    if words[0] == "cmp":
        same = filecmp.cmp(folder / words[1], folder / words[2], shallow=False)
        return (0, "") if same else (1, f"{words[1]} and {words[2]} differ")
    command = [sys.executable, "-m", "kestrine_tools", *words[1:]]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if head is None:
        done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=600)
        return done.returncode, done.stderr
    # A reader that stops early, as `head` does: the command must end quietly.
    with subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as process:
        for _ in range(head):
            process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
        return process.wait(timeout=600), stderr


def run_sh(block: Block, run: PageRun):
    for number, words, refused, head in list(sh_commands(block)):
        code, stderr = run_command(words, head, run.folder)
        where = f"{block.page.name}:{number}: {shlex.join(words)}"
        if refused:
            assert code != 0, f"succeeded, expected a refusal: {where}"
        else:
            assert code == 0, f"exit code {code}: {where}\n{stderr[-3000:]}"


def run_block(block: Block, run: PageRun):
    (run_python if block.language == "python" else run_sh)(block, run)


@pytest.mark.parametrize("block", RUNNABLE, ids=[b.name for b in RUNNABLE])
def test_doc_block_runs(block, page_runs):
    run = page_runs(block.page)
    # The blocks before it on the page make what it uses; run any not run yet
    # (a test selected alone), skipping those whose modules are missing.
    earlier = [b for b in RUNNABLE if b.page == block.page and b.line < block.line]
    for before in earlier:
        if before.line not in run.done and not missing_modules(before):
            run_block(before, run)
            run.done.add(before.line)
    missing = missing_modules(block)
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    run.done.add(block.line)
    run_block(block, run)


def test_blocks_are_classified_and_marked():
    """Every block says what it is; not-run blocks are few and say why; a
    marker that is not right before a block is a mistake."""
    for block in BLOCKS:
        assert block.language in LANGUAGES, f"{block.name}: fence language {block.language!r}"
        assert block.not_run is None or len(block.not_run.split()) >= 3, f"{block.name}: say why it is not run"
        assert block.language != "python" or not block.not_run, f"{block.name}: Python examples run"
    not_run = [b.name for b in BLOCKS if b.not_run is not None]
    assert len(not_run) <= MAX_NOT_RUN, not_run
    for page in PAGES:
        attached = sum(1 for b in BLOCKS if b.page == page and (b.needs or b.not_run is not None))
        prose = re.sub(r"`[^`\n]*`", "", page.read_text())  # a marker quoted in the text is not one
        assert len(MARKER.findall(prose)) == attached, f"{page.name}: a marker not before a block"


def test_docs_have_examples():
    pages = {b.page for b in RUNNABLE}
    assert {ROOT / "README.md", ROOT / "docs/guide/python.md", ROOT / "docs/guide/command-line.md",
            ROOT / "docs/guide/zarr-dask.md"} <= pages
    assert {b.language for b in RUNNABLE} == {"python", "sh"}
    assert len(RUNNABLE) >= 15


def slug(heading: str) -> str:
    """The anchor MkDocs gives a heading."""
    text = re.sub(r"[^\w\s-]", "", heading).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def test_readme_links_resolve():
    """The README is not part of the site, so its links are checked here:
    every relative link names a file, and an anchor a heading in it."""
    for target in LINK.findall((ROOT / "README.md").read_text()):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        file = ROOT / path
        assert file.is_file(), f"README links to missing {path}"
        if anchor:
            headings = re.findall(r"^#+ (.*)$", file.read_text(), re.M)
            assert anchor in {slug(h) for h in headings}, f"README links to missing {target}"


def test_site_builds_strictly(tmp_path):
    """The site, API reference included, builds with every warning an error
    (a broken link, anchor or docstring reference fails)."""
    pytest.importorskip("mkdocs")
    pytest.importorskip("mkdocstrings")
    site = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(ROOT / "mkdocs.yml"),
                           "-d", str(site)], cwd=ROOT, env=dict(os.environ, NO_MKDOCS_2_WARNING="1"),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    reference = (site / "reference/kestrine/index.html").read_text()
    assert "compress_signal" in reference and "quant_multiplier" in reference
    tools = (site / "reference/kestrine_tools/index.html").read_text()
    assert all(name in tools for name in ("options_for", "read_range", "Settings", "zarr3.Kestrine"))
