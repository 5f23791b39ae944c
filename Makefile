# Wraps CMake.  `make demo` and `make test` do all set-up on a fresh machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo bench fuzz fuzz-build sweep install clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DIMGMERGE_SANITIZE=ON $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# Builds only what the demo runs, so that it stays quick on a fresh clone.
demo: deps configure
	cmake --build $(BUILD) -j$(JOBS) --target imgmerge imgmerge-demo imgmerge-demo-disk
	@bash scripts/demo.sh $(BUILD)

# Speed figures: a release build without sanitizers.
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DIMGMERGE_TESTS=OFF -DIMGMERGE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS)
	@bash scripts/bench.sh build-bench

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGMERGE_FUZZ=ON -DIMGMERGE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS over its committed seed corpus.
fuzz: fuzz-build
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The long crash-recovery sweep (more seeds, longer scripts) than `make test` runs.
sweep: build
	IMGMERGE_SWEEP=long $(BUILD)/bin/test_merge --gtest_filter='CrashSweep*'

install: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DIMGMERGE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j$(JOBS)
	cmake --install build-release

clean:
	rm -rf $(BUILD) build-bench build-fuzz build-release
