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
