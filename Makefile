# Front door. `make run` and `make test` install whatever is missing first.
BUILD_DIR := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test run bench debug test-debug clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Starts Corvane from run/, where the starter configuration is written on first start.
run: build
	@mkdir -p run
	@cd run && ../$(BUILD_DIR)/corvane

bench: build
	@bash scripts/bench

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

test-debug: debug
	@ctest --test-dir build-debug --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-debug
