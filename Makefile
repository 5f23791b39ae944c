# Wraps CMake.  `make demo` and `make test` do all set-up on a fresh machine.
#
# build/       the product: library, components and programs (what `make demo` runs)
# build-test/  the same sources under AddressSanitizer and UBSan, with every test
# build-tsan/  the same under ThreadSanitizer, for the threaded tests (make tsan)
BUILD      ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
# Where `make install` puts things; DESTDIR (a staging root) is honoured too.
PREFIX     ?= /usr/local
# Ninja compiles a target's sources without waiting for the libraries it links; a build
# folder keeps the generator it was first configured with.
generator = $$(test -f $(1)/CMakeCache.txt || { command -v ninja >/dev/null 2>&1 && echo -G Ninja; })

.PHONY: all deps build test tsan tidy format format-check demo bench fuzz fuzz-build sweep release install uninstall deb clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake $(call generator,$(BUILD)) -S . -B $(BUILD) -DIMGMERGE_TESTS=OFF $(CMAKE_FLAGS)

$(TEST_BUILD)/CMakeCache.txt: | deps
	cmake $(call generator,$(TEST_BUILD)) -S . -B $(TEST_BUILD) -DIMGMERGE_SANITIZE=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: deps $(TEST_BUILD)/CMakeCache.txt
	cmake --build $(TEST_BUILD) -j$(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The tests that run threads, under ThreadSanitizer: the block pipeline, the backup,
# restore and verify stages with write-behind, the merge worker and the interrupts,
# the served reads.  A race fails the test (a program under test exits 66 on one).
TSAN_TESTS ?= (^|/)(BlockPipeline|BackupStagesTest|VerifyThreadsTest|StagedVerifyTest|StoredBlockMemoTest|IndexBudgetTest|InterruptTest|BackupChainTest|SparseChainTest|SparseRestoreTest|MergeChainTest|MergeInterruptTest|DecodedBlockCacheTest|VersionExportTest|ServeTest|ServeJobTest|DebugAssert)\.
$(TSAN_BUILD)/CMakeCache.txt: | deps
	cmake $(call generator,$(TSAN_BUILD)) -S . -B $(TSAN_BUILD) -DIMGMERGE_TSAN=ON $(CMAKE_FLAGS)

tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_tools test_serve test_frame
	cd $(TSAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

# clang-tidy (.clang-tidy: bugprone-*, performance-*) over the sources of the product,
# through the test build's compile_commands.json; a finding fails.  A few minutes.
TIDY_FILES ?= $(CURDIR)/(platform|frame|Utility|imagelib|ImgMerge|components|tools)/
tidy: deps $(TEST_BUILD)/CMakeCache.txt
	@command -v run-clang-tidy-14 >/dev/null || { echo "tidy: run-clang-tidy-14 is not installed"; exit 2; }
	run-clang-tidy-14 -p $(TEST_BUILD) -quiet -j$(JOBS) -extra-arg=-Wno-unknown-warning-option '$(TIDY_FILES)'

# Names the files clang-format (.clang-format) would change; changes none.
format-check:
	@bash scripts/format-check.sh

# Reformats every C and C++ file the tree tracks with its .clang-format.
format:
	git ls-files -- '*.c' '*.cpp' '*.h' | xargs -r $$(command -v clang-format-14 || command -v clang-format) -i --style=file

# Builds only what the demo runs, so that it stays quick on a fresh clone.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target imgmerge imgmerge-demo imgmerge-demo-disk
	@bash scripts/demo.sh $(BUILD)

# Speed figures: a release build without sanitizers.
bench: deps
	cmake $(call generator,build-bench) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DIMGMERGE_TESTS=OFF -DIMGMERGE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS)
	@bash scripts/bench.sh build-bench

fuzz-build: deps
	CC=clang CXX=clang++ cmake $(call generator,build-fuzz) -S . -B build-fuzz -DIMGMERGE_FUZZ=ON -DIMGMERGE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS over its committed seed corpus.
fuzz: fuzz-build
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The long crash-recovery sweep: more seeds and longer scripts than `make test` runs,
# and every call of each real merge.
sweep: deps $(TEST_BUILD)/CMakeCache.txt
	cmake --build $(TEST_BUILD) -j$(JOBS) --target test_merge
	IMGMERGE_SWEEP=long $(TEST_BUILD)/bin/test_merge --gtest_filter='CrashSweep*'

release: deps
	@bash scripts/install-deps.sh install
	cmake $(call generator,build-release) -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DIMGMERGE_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build-release -j$(JOBS)

install: release
	cmake --install build-release

# Removes exactly what the last `make install` (with the same DESTDIR) put.
uninstall:
	cmake --build build-release --target uninstall

# build-release/imgmerge_VERSION_ARCH.deb: the same files as the install, under /usr.
deb: release
	cd build-release && cpack -G DEB
	@ls build-release/*.deb
	@if command -v lintian >/dev/null; then lintian --no-tag-display-limit build-release/*.deb || true; fi

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) build-bench build-fuzz build-release
