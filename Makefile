# The two commands of the README, and the build trees behind them.
#   make run    build, then boot the real Vantrel.efi on the built-in default platform
#               (ARGS="..." passes options to vantrel-emu; make run-host boots the
#               host-linked driver instead)
#   make test   build everything and run every test
#   make fuzz   build the libFuzzer targets with ASan/UBSan (build-fuzz) and run each on its
#               seed corpus for FUZZ_SECONDS (default 10)
#   make fuzz-cluster  build the fuzz targets as a fuzzing cluster does (Fuzz/build.sh, local
#               values, a temporary $$OUT) and check what it installs
#   make bench  build with the benchmarks, run them and write $(BUILD)/bench-report/report.md
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CXX_COMPILER ?= clang++
C_COMPILER ?= clang

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10

.PHONY: all deps configure build run run-host test bench fuzz fuzz-cluster clean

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

# After the run, every skipped test is listed with its reason.
test: build
	@status=0; ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 120 || status=$$?; \
	  if command -v python3 >/dev/null; then python3 scripts/list-skipped-tests.py $(BUILD); fi; exit $$status

bench: configure
	cmake -S . -B $(BUILD) -DVANTREL_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)
	python3 Benchmarks/Perf/Report.py $(BUILD)

# libFuzzer needs clang; its targets are built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Tests, benchmarks and the image are not needed for fuzzing.
fuzz: | deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_C_COMPILER=$(C_COMPILER) \
	  -DVANTREL_FUZZ=ON -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=OFF -DVANTREL_BENCHMARKS=OFF -DVANTREL_FIRMWARE_IMAGE=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz-smoke.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-cluster: | deps
	JOBS=$(JOBS) scripts/fuzz-cluster-check.sh

clean:
	rm -rf $(BUILD)
