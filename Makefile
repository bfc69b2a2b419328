# The two quick-start commands: `make run` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
BUILD := build/host

.PHONY: all deps build test run clean format footprint

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

test: build
	@ctest --preset host -j $(JOBS)

# The Cortex-M4F objects (build/arm) and their report, docs/footprint.md.
footprint: deps
	@scripts/cross-build arm build/arm >/dev/null
	@scripts/footprint build/arm --markdown docs/footprint.md

# Benchmarks, timed whole runs against the delay-loop floor and the scaling tables, into
# docs/performance.md (build/bench; BENCH_ARGS=--quick for a short pass).
.PHONY: bench
bench: deps
	@scripts/bench-report $(BENCH_ARGS)

run: build
	@$(BUILD)/sim/shotlink-sim $(ARGS)

format:
	@git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
