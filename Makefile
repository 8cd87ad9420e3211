# The two commands a user needs: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps.sh), then build.

JOBS      ?= $(shell nproc)
TEST_DIR  := build
RUN_DIR   := build-run
CMAKE_GEN := -G Ninja

# Where ccache is installed, builds go through it. Paths are taken relative to
# the checkout, so a fresh clone elsewhere reuses what an earlier build compiled.
CCACHE    := $(shell command -v ccache 2>/dev/null)
LAUNCHER  := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure-test build-test test tidy configure-run build-run run install-helper bench fuzz clean

all: build-run

deps:
	@bash scripts/install-deps.sh

# Tests build with AddressSanitizer and UndefinedBehaviorSanitizer, and any
# compiler warning fails them.
configure-test: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_TESTS=ON \
	  -DTARNWICK_WERROR=ON $(LAUNCHER) >/dev/null

build-test: configure-test
	@cmake --build $(TEST_DIR) -j $(JOBS)

# The static checks and a short fuzz run of the peer-facing decoders first,
# then every test; CTest's summary is the last thing printed. The first check
# fails where the build used a library or header that install-deps.sh would not
# bring to a fresh machine (this one may have more installed than the list).
test: build-test
	@python3 scripts/check-deps.py $(TEST_DIR)
	@bash scripts/tidy.sh $(TEST_DIR) $(JOBS)
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=3; \
	  else echo "clang not found: fuzz run skipped"; fi
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

# clang-tidy (.clang-tidy) over the libraries, with the test build's compile
# commands. Only the sources Qt generates are built first, not the whole tree.
tidy: configure-test
	@cmake --build $(TEST_DIR) -j $(JOBS) --target TarnwickPlatform_autogen >/dev/null
	@bash scripts/tidy.sh $(TEST_DIR) $(JOBS)

# The decoders of outside input (the peer's bytes, the hook's request line and
# input, the files read back from disk), each fuzzed for FUZZ_SECONDS from
# the seeds in fuzz/corpus (new inputs go to a scratch folder, not the repo).
FUZZ_DIR     := build-fuzz
FUZZ_SECONDS ?= 30
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=OFF -DTARNWICK_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@for t in frame_decoder link_frame envelope json bridge_request hook_input agent_status_line agent_session_file password_record defaults_file invitation; do \
	  scratch=$$(mktemp -d); \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=abort_on_error=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 $$scratch fuzz/corpus/$$t \
	    >$$scratch.log 2>&1 && ! grep -q 'runtime error:\|Sanitizer' $$scratch.log \
	    || { tail -40 $$scratch.log; rm -rf $$scratch $$scratch.log; exit 1; }; \
	  rm -rf $$scratch $$scratch.log; \
	done

configure-run: deps
	@cmake -S . -B $(RUN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=OFF $(LAUNCHER) >/dev/null

build-run: configure-run
	@cmake --build $(RUN_DIR) -j $(JOBS)

run: build-run
	@bash scripts/run.sh $(RUN_DIR)

# The sleep helper as a system service (root), allowed for the Tarnwick built above.
install-helper: build-run
	@bash scripts/install-helper.sh $(RUN_DIR)

bench: deps
	@cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=ON $(LAUNCHER) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh build-bench

clean:
	rm -rf $(TEST_DIR) $(RUN_DIR) build-bench build-fuzz
