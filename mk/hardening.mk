# Hardening: sanitizers, fuzzing and a concurrency stress test under
# ThreadSanitizer. `make check` runs all of it (CI calls it after `make test`).
#
#   make check                 format-check + test-portable + asan + fuzz-regress
#                              + fuzz + tsan-stress
#   make fuzz FUZZ_SECONDS=600 longer fuzzing sessions, same targets
#   make fuzz-one FUZZ_TARGET=fuzz_core_roundtrip FUZZ_SECONDS=300
#
# Fuzzing needs clang 19 and its libFuzzer runtime: Debian 12's default clang
# cannot compile libstdc++ 12's <expected>, and these versioned names exist on
# Debian 12 (bookworm) and 13 alike.

FUZZ_BUILD := build-fuzz
TSAN_BUILD := build-tsan
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
# Seconds per fuzz target in `make fuzz`; six targets take about five minutes.
FUZZ_SECONDS ?= 50
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_TARGET ?= fuzz_core_decompress
# Generous per-input limits: a slow or memory-hungry input is a finding too.
FUZZ_FLAGS ?= -timeout=10 -rss_limit_mb=2560 -print_final_stats=1
# The fuzz build's UBSan checks are recoverable: make every report fatal.
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS ?= detect_leaks=1

.PHONY: check fuzz-deps fuzz-build fuzz fuzz-one fuzz-regress tsan-stress

check: format-check test-portable asan fuzz-regress fuzz tsan-stress

fuzz-deps:
	@$(call apt_ensure,$(FUZZ_APT_PACKAGES))

# ASan + UBSan come with KESTRINE_FUZZ; RelWithDebInfo keeps the runs fast and
# the reports readable.
fuzz-build: venv fuzz-deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) $(CMAKE) -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRINE_FUZZ=ON -DKESTRINE_TESTS=OFF
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

# Every committed input must stay harmless: each target's seed corpus and the
# inputs that once crashed it (fuzz/regressions/<target>/). A target with
# neither is an error, not a silent pass.
fuzz-regress: fuzz-build
	@status=0; for t in $(FUZZ_TARGETS); do \
	  files=$$(find fuzz/corpus/$$t fuzz/regressions/$$t -type f 2>/dev/null | sort); \
	  if [ -z "$$files" ]; then echo "== $$t: no committed inputs to replay"; status=1; continue; fi; \
	  echo "== $$t: replaying $$(echo "$$files" | wc -l) committed inputs"; \
	  $(FUZZ_BUILD)/$$t $(FUZZ_FLAGS) $$files > $(FUZZ_BUILD)/$$t.regress.log 2>&1 \
	    || { cat $(FUZZ_BUILD)/$$t.regress.log; status=1; }; \
	done; exit $$status

# Each target fuzzes a scratch copy of its committed seed corpus, so the
# repository's corpus stays small; crash inputs land in $(FUZZ_BUILD)/artifacts.
fuzz: fuzz-build
	@status=0; for t in $(FUZZ_TARGETS); do \
	  $(MAKE) --no-print-directory fuzz-one FUZZ_TARGET=$$t || status=1; \
	done; exit $$status

fuzz-one:
	@t=$(FUZZ_TARGET); work=$(FUZZ_BUILD)/corpus/$$t; art=$(FUZZ_BUILD)/artifacts/$$t/; \
	mkdir -p $$work $$art; \
	if [ -d fuzz/corpus/$$t ]; then cp -n fuzz/corpus/$$t/* $$work/ 2>/dev/null || true; fi; \
	start=$$(date +%s); \
	if $(FUZZ_BUILD)/$$t $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$$art \
	     $$work > $(FUZZ_BUILD)/$$t.log 2>&1; then \
	  echo "== $$t: $$(grep -o 'stat::number_of_executed_units: *[0-9]*' $(FUZZ_BUILD)/$$t.log | grep -o '[0-9]*$$') runs in $$(( $$(date +%s) - start )) s, no crash"; \
	else \
	  tail -n 60 $(FUZZ_BUILD)/$$t.log; \
	  echo "== $$t: FAILED; inputs in $$art (fix, then add to fuzz/regressions/$$t/)"; exit 1; \
	fi

# The stress tests under ThreadSanitizer, in their own build: only those tests
# and the libraries they link are compiled.
tsan-stress: venv
	$(CMAKE) -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target test_core_stress test_engine_threads
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/test_core_stress
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/test_engine_threads
