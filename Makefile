# Set-up commands: `make run` and `make test` (see README).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-asan test-tsan bench clean

deps:
	@./scripts/install-deps.sh

build: deps
	@./scripts/configure.sh $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@./scripts/run-app.sh $(BUILD)/zephrin-desktop

test: build
	@./scripts/run-tests.sh $(BUILD)
	@$(MAKE) --no-print-directory test-asan test-tsan

# ---- the unit tests under the sanitizers --------------------------------------
# Each in a build folder of its own ($(BUILD)-asan, $(BUILD)-tsan) that holds
# only the library and the unit tests; see ZEPHRIN_SANITIZE in CMakeLists.txt.
# Both are built with clang, the compiler of `make fuzz`, so that every test
# run also shows that the library still builds with it (and clang compiles
# them in less time than GCC does).
SANITIZE_asan = address
SANITIZE_tsan = thread
test-asan test-tsan: test-%: deps
	@./scripts/configure.sh $(BUILD)-$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHRIN_SANITIZE=$(SANITIZE_$*) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	@cmake --build $(BUILD)-$* -j$(JOBS)
	@./scripts/run-tests.sh $(BUILD)-$*
# --------------------------------------------------------------------------------

bench: build
	@cmake --build $(BUILD) -j$(JOBS) --target benches
	@./scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan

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
