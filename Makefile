# Set-up commands: `make run` and `make test` (see README).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@./scripts/run-app.sh $(BUILD)/zephrin-desktop

test: build
	@./scripts/run-tests.sh $(BUILD)

bench: build
	@./scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Fuzzing with clang and libFuzzer in build-fuzz/ (scripts/fuzz.sh): each
# target runs FUZZ_SECONDS seconds; FUZZ_TARGETS picks some, FUZZ_JOBS runs
# several at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
.PHONY: fuzz
fuzz:
	@./scripts/install-deps.sh --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/fuzz.sh $(FUZZ_TARGETS)
