# Front door: `make demo`, `make test`, `make bench`.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
ASAN_BUILD := build-asan
BENCH_BUILD := build-bench
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake
CMAKE_GEN := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja

APT_PACKAGES := g++ zlib1g-dev libgtest-dev libbenchmark-dev
# Pinned development tools; the environment is rebuilt only when this file changes.
DEV_REQUIREMENTS := tools/requirements-dev.txt
PORTABLE_BUILD := build-portable
# The C++ sources clang-format keeps in shape.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

.PHONY: all deps venv build test test-cpp test-python test-portable asan bench demo docs python clean \
	format format-check

all: build

# $(call apt_ensure,PACKAGES): installs the Debian packages that are missing,
# only when we may (root); otherwise names them and fails.
apt_ensure = missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing Debian packages:$$missing (run as root or install them)"; exit 1; fi; \
	fi

deps:
	@$(call apt_ensure,$(APT_PACKAGES))

$(VENV)/.stamp: $(DEV_REQUIREMENTS)
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q -r $(DEV_REQUIREMENTS)
	touch $@

venv: deps $(VENV)/.stamp

build: venv
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRINE_WERROR=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The extension module, installed into the project's environment.
python: venv
	@if [ -f pyproject.toml ]; then $(VPY) -m pip install -q --no-build-isolation -v . > $(BUILD)-pip.log 2>&1 || { cat $(BUILD)-pip.log; exit 1; }; fi

test-python: python
	@if [ -f pyproject.toml ]; then cd tests/python && ../../$(VPY) -m pytest -q; fi

test: test-cpp test-python

# The portable code (no SSE2, no x86 assembly) that other targets run, built
# and tested here too. The exhaustive rounding check is sampled: unvectorised,
# all 2^32 floats take minutes.
test-portable: venv
	$(CMAKE) -S . -B $(PORTABLE_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRINE_WERROR=ON \
	  -DKESTRINE_PORTABLE=ON
	$(CMAKE) --build $(PORTABLE_BUILD) -j $(JOBS)
	cd $(PORTABLE_BUILD) && KESTRINE_TEST_SAMPLE=16 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

format: venv
	$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: venv
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format-check: $(words $(FORMAT_FILES)) files formatted"

# The exhaustive rounding check is sampled under ASan, where it would take minutes.
asan: venv
	$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRINE_SANITIZE=ON
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && KESTRINE_TEST_SAMPLE=16 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# Alternatives the comparison measures against; any that will not install is skipped.
# zfpy 1.0.1.post0's version string breaks `import numcodecs`, which the tools need.
BENCH_PY_PACKAGES := matplotlib zfpy==1.0.1 PyWavelets numcodecs pysz flac-numcodecs zstandard

bench: venv python
	$(CMAKE) -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRINE_BENCH=ON -DKESTRINE_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench_*; do [ -x "$$b" ] && { echo "== $$b"; $$b --benchmark_min_time=0.2; }; done
	@for p in $(BENCH_PY_PACKAGES); do $(VPY) -m pip install -q "$$p" >/dev/null 2>&1 || echo "make bench: could not install $$p; bench/compare.py will skip it"; done
	$(VPY) bench/compare.py --quick
	$(VPY) bench/compare.py --bounded --quick

demo: python
	$(VPY) examples/demo.py

# The documentation site (mkdocs.yml), strict: a broken link or reference
# fails. It reads the sources statically, so the module need not be built.
docs: venv
	NO_MKDOCS_2_WARNING=1 $(VENV)/bin/mkdocs build --strict

clean:
	rm -rf build-docs $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(PORTABLE_BUILD) $(BUILD)-pip.log build-fuzz build-tsan build-armhf build-armhf-py build-py

# Further targets (hardening, portability) live beside this file.
include $(wildcard mk/*.mk)
