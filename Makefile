# The two quick-start commands: `make run` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
BUILD := build/host

.PHONY: all deps build test run clean format footprint test-asan fuzz-brief explore

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

test: build
	@ctest --preset host -j $(JOBS)

# Every test of every build under AddressSanitizer and UBSan (build/asan), then each libFuzzer
# target fuzzed briefly from its seeds (ASan and UBSan too).
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)
	@cmake --build --preset asan --target fuzz_brief

# The fuzz targets, fuzzed briefly from their seeds (SHOTLINK_FUZZ_SECONDS each).
fuzz-brief: build
	@cmake --build --preset host --target fuzz_brief

# The explorer's wider sweeps, beyond the budgets of `make test`; counts in build/host/explore.jsonl.
explore: build
	@tests/reliability/sweep $(BUILD) $(JOBS)

# The Cortex-M4F objects (build/arm) and their report, docs/footprint.md, with the stacks
# measured on the images (shotlink-sim --cpu m4 and the explorer's sweeps, --cpu m4).
footprint: build
	@scripts/cross-build arm build/arm >/dev/null
	@scripts/footprint build/arm --markdown docs/footprint.md --sim $(BUILD)/sim/shotlink-sim --explore $(BUILD)/tools/explore

# Benchmarks, timed whole runs against the delay-loop floor and the scaling tables, into
# docs/performance.json, rendered into docs/performance.md (build/bench; BENCH_ARGS=--quick for a
# short pass). bench-render writes the page again from the figures, without measuring.
.PHONY: bench bench-render
bench: deps
	@scripts/bench-report $(BENCH_ARGS)

bench-render:
	@scripts/bench-render

run: build
	@$(BUILD)/sim/shotlink-sim $(ARGS)

format:
	@git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
