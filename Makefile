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

# A target whose steps depend on each other runs them one after the other from its recipe, never as
# prerequisites side by side: under `make -j` those run at the same time, and CMake would look for
# packages that `deps` is still installing, or the tests would start before their build is done.
all: deps
	@$(MAKE) --no-print-directory build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	$(CONFIGURE) -DVELMOR_BENCH=$(BENCH)

configure:
	$(CONFIGURE) -DVELMOR_BENCH=$(BENCH)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# `make test` runs every test once, as CI does, from one build tree that compiles each source
# once: the sanitizer tree (`make sanitize`). Its C++ tests run under AddressSanitizer and
# UndefinedBehaviorSanitizer, the few that a sanitizer cannot host (an address-space cap,
# descriptor exhaustion) from an unsanitized build of the sources they reach, and the Python
# tests against its sanitized module (scripts/run-pytest.sh preloads the runtime).
test: sanitize
	@$(MAKE) --no-print-directory test-python

# Every C++ test in the release tree, then the Python tests: the quick loop while developing.
test-release: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory test-cpp
	@$(MAKE) --no-print-directory test-python

# The release tree's module, placed in python/velmor.
module: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmor_module

# Builds the module and runs the first example on an in-process cluster.
run: deps
	@$(MAKE) --no-print-directory module
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/quickstart.py

# The release tree's tests that skip themselves under the sanitizers (`make test-release` runs
# them too): both must run and pass, so neither can drop out unnoticed.
test-unsanitized: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmor_unsanitized_tests
	$(BUILD)/velmor_unsanitized_tests | tee $(BUILD)/unsanitized.log
	grep -q '^\[  PASSED  \] 3 tests' $(BUILD)/unsanitized.log

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	scripts/run-pytest.sh

# The sanitizer tree's compiler: clang compiles it in less CPU time than GCC (the release tree
# stays on GCC). SAN_CC=gcc SAN_CXX=g++ ASAN_BUILD=build-asan-gcc builds it with GCC instead.
SAN_CC  ?= clang-14
SAN_CXX ?= clang++-14
# The sanitizers look at our code, so every library, test and the module (the interpreter-
# embedding test binary too) is built, at -O0 with line tables: the cheapest build that still
# names the faulting line. The module it places in python/velmor needs the sanitizer runtime
# preloaded (scripts/run-pytest.sh does it); `make module` puts the release one back.
sanitize: deps
	@# A tree configured with another compiler starts over: CMake would wipe its cache itself on
	@# the change but drop this command's other settings with it, building an unsanitized tree.
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ] && [ "$$(cat $(ASAN_BUILD)/.compiler 2>/dev/null)" != "$(SAN_CXX)" ]; then \
	  echo "$(ASAN_BUILD) was configured with another compiler: configuring it afresh"; \
	  rm -rf $(ASAN_BUILD)/CMakeCache.txt $(ASAN_BUILD)/CMakeFiles; fi
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DCMAKE_C_COMPILER=$(SAN_CC) -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF -DVELMOR_UNITY=ON $(CMAKE_ARGS)
	echo "$(SAN_CXX)" > $(ASAN_BUILD)/.compiler
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:handle_sigill=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	$(CONFIGURE) -DVELMOR_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/velmor_bench --benchmark_min_time=0.2

# libFuzzer targets over every decoder of outside bytes, built with clang in their own
# directory. `make fuzz` runs each for FUZZ_SECONDS and keeps its corpus; `make
# fuzz-smoke` (CI) runs each for a few seconds on its seeds only.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
# Extra compile options of the service layers behind the connection, dashboard and spill-file
# targets. At -O0 they compile in under half the CPU time and those four targets run 1.5 to 3.5
# times fewer inputs a second, so the smoke run gives them three times as long: as many inputs,
# for a small part of the build time saved. FUZZ_LAYER_OPT= (empty) optimises them like the rest,
# the better trade for long `make fuzz` runs.
FUZZ_LAYER_OPT ?= -O0
FUZZ_DECODER_TARGETS := messages compression array_header text address order http_query records_blob
FUZZ_SERVICE_TARGETS := spill_file ws_upgrade dashboard_http stream_reader
.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  "-DVELMOR_FUZZ_LAYER_OPT=$(FUZZ_LAYER_OPT)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	FUZZ_KEEP_CORPUS=0 fuzz/run.sh $(FUZZ_BUILD) 4 $(FUZZ_DECODER_TARGETS)
	FUZZ_KEEP_CORPUS=0 fuzz/run.sh $(FUZZ_BUILD) $(if $(FUZZ_LAYER_OPT),12,4) $(FUZZ_SERVICE_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) python/velmor/*.so
