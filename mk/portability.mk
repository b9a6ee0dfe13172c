# Portability: the module against CPython 3.14 + NumPy 2 in a cached Debian sid
# root; the C++ core and tests, and the module and its tests, cross-built for
# 32-bit ARM and run under qemu.
PY314_ROOT ?= /var/cache/kestrine/py314-root
ARMHF_BUILD := build-armhf
ARMHF_PY_BUILD := build-armhf-py

.PHONY: test-py314 test-armhf test-armhf-cpp test-armhf-python test-portability

test-py314:
	KESTRINE_PY314_ROOT=$(PY314_ROOT) tools/py314_root.sh

# cmake and ninja from the project's environment, as for the native build.
ARMHF_ENV := PATH=$(abspath $(VENV))/bin:$$PATH JOBS=$(JOBS)

test-armhf: test-armhf-cpp test-armhf-python

test-armhf-cpp: venv
	$(ARMHF_ENV) KESTRINE_ARMHF_BUILD=$(abspath $(ARMHF_BUILD)) tools/armhf_test.sh

test-armhf-python: venv
	$(ARMHF_ENV) KESTRINE_ARMHF_PY_BUILD=$(abspath $(ARMHF_PY_BUILD)) tools/armhf_python_test.sh

test-portability: test-armhf test-py314
