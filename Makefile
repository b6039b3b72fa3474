# The two commands of the README, and the build trees behind them.
#   make run    build, then boot the real Vantrel.efi on the built-in default platform
#               (ARGS="..." passes options to vantrel-emu; make run-host boots the
#               host-linked driver instead)
#   make test   build everything and run every test
#   make bench  build with the benchmarks, run them and write $(BUILD)/bench-report/report.md
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CXX_COMPILER ?= clang++
C_COMPILER ?= clang

.PHONY: all deps configure build run run-host test bench clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_C_COMPILER=$(C_COMPILER) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/Emulator/Cli/vantrel-emu --image $(BUILD)/Firmware/Vantrel.efi $(ARGS)

run-host: build
	$(BUILD)/Emulator/Cli/vantrel-emu $(ARGS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 120

bench: configure
	cmake -S . -B $(BUILD) -DVANTREL_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)
	python3 Benchmarks/Perf/Report.py $(BUILD)

clean:
	rm -rf $(BUILD)
