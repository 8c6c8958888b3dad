# make run: install what is missing, build, start the application.
# make test: the same set-up, then every test (no display needed).
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests wait on agents, displays, ssh and timers a third of their time: twice as many at
# once as there are cores keeps the cores busy (on two cores the tests took 11 min 54 s
# so, against 18 min 10 s two at a time).
TEST_JOBS ?= $(shell echo $$(($(JOBS) * 2)))

.PHONY: all deps bench-deps configure build run test bench benchmarks clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/quorvane

# A fresh build folder starts from the test times measured here, so that ctest starts the
# long tests first instead of finding them at the end of the list.
# The real agent tools come from the npm registry into a per-user cache; where they
# cannot be had, the tests that need them skip with the installer's reason.
# Where python3 is a version manager's shim, its start takes half a second of CPU, ten
# times the interpreter's own, and on a loaded machine several seconds: the tests' python
# fixtures (the scripted host relay among them) run the interpreter it stands for.
test: build
	@agents=$$(bash scripts/install-test-agents.sh 2>$(BUILD)/install-test-agents.log); status=$$?; \
	cat $(BUILD)/install-test-agents.log >&2; \
	if [ $$status -eq 0 ]; then export QRVN_TEST_AGENTS_BIN="$$agents"; \
	else export QRVN_TEST_AGENTS_SKIP="$$(tail -n 1 $(BUILD)/install-test-agents.log)"; fi; \
	mkdir -p $(BUILD)/Testing/Temporary $(BUILD)/tests/bin; \
	python=$$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null) && \
	ln -sfn "$$python" $(BUILD)/tests/bin/python3 && export PATH="$(abspath $(BUILD))/tests/bin:$$PATH"; \
	[ -f $(BUILD)/Testing/Temporary/CTestCostData.txt ] || cp tests/ctest-costs.txt $(BUILD)/Testing/Temporary/CTestCostData.txt; \
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

# The reference programs only the benchmarks compare with.
bench-deps:
	@bash scripts/install-deps.sh --bench

# Benchmarks are not part of a plain build; this builds them without running any.
benchmarks: configure bench-deps
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks

bench: benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
