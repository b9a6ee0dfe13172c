# Portability: the module against CPython 3.14 + NumPy 2 in a cached Debian sid
# root, and the C++ core and tests cross-built for 32-bit ARM under qemu-arm.
PY314_ROOT ?= /var/cache/kestrine/py314-root
ARMHF_BUILD := build-armhf

.PHONY: test-py314 test-armhf test-portability

test-py314:
	KESTRINE_PY314_ROOT=$(PY314_ROOT) tools/py314_root.sh

# cmake and ninja from the project's environment, as for the native build.
test-armhf: venv
	PATH=$(abspath $(VENV))/bin:$$PATH JOBS=$(JOBS) KESTRINE_ARMHF_BUILD=$(abspath $(ARMHF_BUILD)) tools/armhf_test.sh

test-portability: test-armhf test-py314
