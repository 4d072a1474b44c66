# Entry points for a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DVREM_WERROR=ON
endif

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps agent-clis configure build run test bench clean

deps:
	@bash scripts/install-deps

# The released command-line agents the peer tests run (skipped when npm or
# the registry cannot be reached; those tests then skip and say so).
agent-clis:
	@bash scripts/install-agent-clis $(BUILD)/agent-clis

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/vrem-client

test: build agent-clis
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@bash scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
