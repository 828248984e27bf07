# Quick start:  make demo   (unwraps the built-in sample, writes demo.png)
#               make test   (builds and runs every test)
# Both install what they need: Debian packages through apt-get when missing (as root),
# Python packages into a local virtual environment, .venv.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
# Parallel build and test jobs: make test JOBS=8 (default: every core).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SYSTEM_PACKAGES := libgtest-dev clang
# The fuzzer's runtime package carries the installed clang's major version in its name:
# a shell expression, evaluated when the recipe line runs, after clang is installed.
CLANG_RUNTIME_PACKAGE := libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev

.PHONY: demo test install sysdeps cpp-test sanitize-test tsan-test fuzz-smoke python-test \
	large-differential bench clean

demo: install
	$(VENV)/bin/phasemerge demo --out demo.png

test: sysdeps install cpp-test sanitize-test tsan-test fuzz-smoke python-test

# Installs the Debian packages named on the command line that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing Debian packages:$$missing (install them, or run as root)"; exit 1; fi; \
	fi
endef

sysdeps:
	$(call install_missing,$(SYSTEM_PACKAGES))
	$(call install_missing,$(CLANG_RUNTIME_PACKAGE))

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The package with its test extra, which lists every optional library the tests use.
install: $(PY)
	$(PY) -m pip install -q scikit-build-core cmake nanobind
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation ".[test]"

cpp-test:
	cmake -S . -B build/cpp -DPHASEMERGE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

# The C++ tests again, built with g++ under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report aborts the test that triggered it.
sanitize-test:
	cmake -S . -B build/sanitize -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHASEMERGE_BUILD_TESTS=ON -DPHASEMERGE_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

# The C++ tests again under ThreadSanitizer (g++, whose runtime comes with the compiler);
# they run the parallel stages with 2 to 12 threads on small images.
tsan-test:
	cmake -S . -B build/tsan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHASEMERGE_BUILD_TESTS=ON -DPHASEMERGE_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# The engine against the reference bit for bit on images of 1024 x 1024 and more; not in
# `make test` (about a minute).
large-differential:
	cmake -S . -B build/cpp -DPHASEMERGE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/cpp -j $(JOBS)
	build/cpp/tests/cpp/phasemerge_engine_tests --gtest_also_run_disabled_tests \
	  --gtest_filter='LargeDifferential.*'

# The engine benchmark table (bench/README.md); BENCH_ARGS=--huge adds 8192 x 8192.
bench: install
	cmake -S . -B build/bench -DPHASEMERGE_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	$(PY) bench/bench_engine.py --program build/bench/bench/engine_bench $(BENCH_ARGS)

# One minute of the engine's two libFuzzer targets, half each: the unwrapping from the
# committed seeds, then the noisy-data options; new corpus entries go to temporary
# directories.
fuzz-smoke:
	JOBS=$(JOBS) scripts/fuzz.sh --temp-corpus 30 1
	JOBS=$(JOBS) scripts/fuzz.sh --temp-corpus --target noise 30 1

# A longer session: make fuzz FUZZ_SECONDS=600 FUZZ_WORKERS=2 FUZZ_TARGET=unwrap (these
# are the defaults; FUZZ_TARGET=noise fuzzes the noisy-data options).
.PHONY: fuzz
fuzz:
	JOBS=$(JOBS) scripts/fuzz.sh --target $(or $(FUZZ_TARGET),unwrap) \
	  $(or $(FUZZ_SECONDS),600) $(or $(FUZZ_WORKERS),2)

python-test:
	$(PY) -m pytest

clean:
	rm -rf build $(VENV) demo.png
