# Front door. `make run` and `make test` install whatever is missing first: `make build`
# and `make run` only what building needs, the test targets the test suite's tools too.
BUILD_DIR := build
APP_DIR := build-app
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEPS := bash scripts/install-deps

.PHONY: all deps deps-build deps-bench deps-fuzz deps-windows deps-image deps-arm64 build release check format-check test run bench \
        debug test-debug tsan fuzz fuzz-build fuzz-regress windows test-windows arm64 test-arm64 dist deb image clean

all: build

# Everything any target needs.
deps:
	@$(DEPS) test

deps-build:
	@$(DEPS) build

# The program alone, without tests or benchmarks (so without GoogleTest), in build-app/.
build: deps-build
	@cmake --preset app >/dev/null
	@cmake --build --preset app -j $(JOBS)

# The release build with the test suite, in build/.
release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Everyday work: the layout check, then the release build's unit and process-level
# tests, a few minutes.
check: release
	@bash scripts/format-check
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every C++ file laid out as .clang-format says (scripts/format-check --fix rewrites).
format-check:
	@bash scripts/format-check

# The layout check, the release suite (with the release archives and package built first, for
# the packaging tests), the same suite on the AddressSanitizer build, the concurrent parts'
# tests on the ThreadSanitizer build, then each fuzz target's corpus through libFuzzer.
test: release
	@bash scripts/format-check
	@$(MAKE) --no-print-directory dist
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-debug
	@$(MAKE) --no-print-directory tsan
	@if command -v clang++-14 >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz-regress; \
	else echo "clang++-14 not found: no libFuzzer replay (the gcc builds replayed the corpora)"; fi
	@if command -v wine >/dev/null 2>&1; then $(MAKE) --no-print-directory test-windows; fi
	@if $(HAVE_ARM64); then $(MAKE) --no-print-directory test-arm64; fi

# Starts Corvane from run/, where the starter configuration is written on first start.
run: build
	@mkdir -p run
	@cd run && ../$(APP_DIR)/corvane

bench: deps-bench
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/bench

deps-bench:
	@$(DEPS) bench

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

# Sanitizer reports end the program with an error, so any report fails its test.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-debug: debug
	@$(SANITIZER_ENV) ctest --test-dir build-debug --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests labelled tsan, those of the parts that share state
# between threads (LABEL tsan where tests/ registers them), the relay's run waiting
# through Asio included. Only their programs are built; a tree where no test carries
# the label fails.
tsan: deps
	@cmake --preset tsan >/dev/null
	@JOBS=$(JOBS) bash scripts/tsan

# libFuzzer targets (clang-14) in build-fuzz, and every library under src/ compiled
# there with clang's thread-safety analysis (-Wthread-safety, warnings as errors);
# `make fuzz` runs each fuzz target for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build: deps-fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target corvane_fuzzers corvane_libraries -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz

fuzz-regress: fuzz-build
	@$(SANITIZER_ENV) ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -R '_libfuzzer_corpus$$'

# The Windows x86-64 build (mingw-w64) in build-windows; its unit tests and a smoke test
# of corvane.exe run under wine, in a wine prefix of their own in build-windows.
windows: deps-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

test-windows: windows
	@bash scripts/windows-tests $(JOBS)
	@node --test --test-concurrency=1 --test-force-exit tests/windows/

# The aarch64 Linux build (Debian's cross compiler and arm64 libraries) in build-arm64;
# its unit tests and a smoke test of its corvane run under qemu-aarch64, named in front
# of each program (no binfmt handler is needed).
HAVE_ARM64 := command -v aarch64-linux-gnu-g++ >/dev/null 2>&1
arm64: deps-arm64
	@cmake --preset arm64 >/dev/null
	@cmake --build --preset arm64 -j $(JOBS)

test-arm64: arm64
	@bash scripts/retried-tests arm64 $(JOBS)
	@node --test --test-concurrency=1 --test-force-exit tests/arm64/

deps-fuzz deps-windows deps-image deps-arm64:
	@$(DEPS) $(patsubst deps-%,%,$@)

# The release archive dist/corvane-<version>-linux-x86_64.tar.gz and the Debian package
# dist/corvane_<version>_amd64.deb (CPack) from the static build in build-dist/, the
# aarch64 archive from build-dist-arm64/ when the cross compiler is installed (plus the
# Windows zip when build-windows/ holds a built corvane.exe), and dist/SHA256SUMS over
# every file in dist/. The same tree packs the same bytes.
dist: deps-build
	@cmake --preset dist >/dev/null
	@cmake --build --preset dist -j $(JOBS)
	@if $(HAVE_ARM64); then cmake --preset dist-arm64 >/dev/null && cmake --build --preset dist-arm64 -j $(JOBS); fi
	@bash scripts/dist

# The package comes with the archives, so that one SHA256SUMS covers them all.
deb: dist

# The container image corvane:<version> and corvane:latest, from the archive's program;
# SOURCE=<address of the published source> labels it with that address.
image: dist deps-image
	@SOURCE='$(SOURCE)' bash scripts/image

clean:
	rm -rf $(BUILD_DIR) $(APP_DIR) build-dist build-debug build-tsan build-fuzz build-windows build-arm64 build-dist-arm64 build-image dist
