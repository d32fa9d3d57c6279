# Thin front end over CMake + Ninja. `make test` is the one test command.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PYTHON     := /usr/bin/python3
JOBS       ?= $(shell nproc)
# Extra CMake arguments for a build tree when it is configured (`make configure` redoes it),
# e.g. CMAKE_ARGS=-DCMAKE_CXX_COMPILER_LAUNCHER= to build without ccache.
CMAKE_ARGS ?=
# BENCH=OFF leaves the benchmarks out (CI does: it has no time to run them).
BENCH      ?= ON
CONFIGURE   = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

.PHONY: all build deps configure module run test test-release test-cpp test-python test-unsanitized sanitize bench clean

all: deps build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	$(CONFIGURE) -DVELMOR_BENCH=$(BENCH)

configure:
	$(CONFIGURE) -DVELMOR_BENCH=$(BENCH)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# `make test` runs every test once, as CI does: the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (`make sanitize`), the Python tests against the release module, and in
# the release tree the few C++ tests a sanitizer cannot host. Compiling the tests a second time
# without the sanitizers would find nothing more and cost as much again.
test: deps sanitize module test-python test-unsanitized

# Every C++ test in the release tree, then the Python tests: the quick loop while developing.
test-release: deps build test-cpp test-python

module: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmor_ext

# Builds the module and runs the first example on an in-process cluster.
run: deps module
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/quickstart.py

# Tests that skip themselves under the sanitizers: an address-space cap (the sanitizer reserves
# terabytes of shadow memory) and descriptor exhaustion (the sanitizer's own reports need
# descriptors). They have a binary of their own; both must run and pass, so neither can drop out
# unnoticed.
test-unsanitized: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmor_unsanitized_tests
	$(BUILD)/velmor_unsanitized_tests | tee $(BUILD)/unsanitized.log
	grep -q '^\[  PASSED  \] 2 tests' $(BUILD)/unsanitized.log

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	scripts/run-pytest.sh

# The sanitizers look at our code, so every library and test (the interpreter-embedding one
# too) is built, at -O0 with line tables: the cheapest build that still names the faulting line.
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	$(CONFIGURE) -DVELMOR_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/velmor_bench --benchmark_min_time=0.2

# libFuzzer targets over every decoder of outside bytes, built with clang in their own
# directory. `make fuzz` runs each for FUZZ_SECONDS and keeps its corpus; `make
# fuzz-smoke` (CI) runs each for a few seconds on its seeds only.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	FUZZ_KEEP_CORPUS=0 fuzz/run.sh $(FUZZ_BUILD) 4

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) python/velmor/*.so
