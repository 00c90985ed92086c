# Front door. `make run` and `make test` install whatever is missing first.
BUILD_DIR := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build check format-check test run bench debug test-debug tsan fuzz fuzz-build fuzz-regress windows test-windows clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Everyday work: the release build's unit and process-level tests, a few minutes.
check: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every C++ file laid out as .clang-format says (scripts/format-check --fix rewrites).
format-check:
	@bash scripts/format-check

# The release suite, the same suite on the AddressSanitizer build, the concurrent parts'
# tests on the ThreadSanitizer build, then each fuzz target's corpus through libFuzzer.
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-debug
	@$(MAKE) --no-print-directory tsan
	@if command -v clang++-14 >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz-regress; \
	else echo "clang++-14 not found: no libFuzzer replay (the gcc builds replayed the corpora)"; fi
	@if command -v wine >/dev/null 2>&1; then $(MAKE) --no-print-directory test-windows; fi

# Starts Corvane from run/, where the starter configuration is written on first start.
run: build
	@mkdir -p run
	@cd run && ../$(BUILD_DIR)/corvane

bench: build
	@bash scripts/bench

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

# Sanitizer reports end the program with an error, so any report fails its test.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-debug: debug
	@$(SANITIZER_ENV) ctest --test-dir build-debug --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests of the parts that share state between threads; only
# those test programs are built.
TSAN_TESTS := logging_test config_test health_test proxy_unit_test relay_test admin_test admin_server_test
tsan: deps
	@cmake --preset tsan >/dev/null
	@bash scripts/tsan $(TSAN_TESTS)

# libFuzzer targets (clang-14) in build-fuzz; `make fuzz` runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target corvane_fuzzers -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz

fuzz-regress: fuzz-build
	@$(SANITIZER_ENV) ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -R '_libfuzzer_corpus$$'

# The Windows x86-64 build (mingw-w64) in build-windows; its unit tests and a smoke test
# of corvane.exe run under wine, in a wine prefix of their own in build-windows.
windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-windows: windows
	@bash scripts/windows-tests $(JOBS)
	@node --test --test-concurrency=1 tests/windows/

clean:
	rm -rf $(BUILD_DIR) build-debug build-tsan build-fuzz build-windows
