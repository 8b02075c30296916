# The two set-up commands of the README. Each installs what is missing
# (Debian packages, as root), then drives the CMake presets.
PACKAGES := cmake ninja-build g++ libicu-dev libjson-c-dev zlib1g-dev libssl-dev \
            libgtest-dev libgmock-dev libbenchmark-dev e2fsprogs util-linux xz-utils

.PHONY: test demo deps

# Installs the packages named in $(1) that are missing.
install_missing = @missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null \
	    | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "installing:$$missing"; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	    else \
	        echo "missing packages (run as root to install):$$missing"; exit 1; \
	    fi; \
	fi

deps:
	$(call install_missing,$(PACKAGES))

# Twice as many tests at once as the machine has processors: an end-to-end
# test keeps half of one busy on average, waiting for the processes of its
# machine the rest of the time (three times as many contend in the kernel).
test: deps
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev -j $$(( $$(nproc) * 2 ))

# A real update of the sample simulated NAS, in real time (as root: the
# machine needs namespaces and loop devices). FAIL=1 ships a patch whose
# verification fails five times, and shows the rollback (the run's code 21
# is then the expected end). Only what it runs is built: the program and
# the demo tool, which brings the simulated NAS's stand-ins along.
DEMO_FAIL := $(filter-out 0,$(FAIL))
demo: deps
	cmake --preset release
	cmake --build --preset release --target updater sim_run
	build/release/sim/tools/sim_run --demo $(if $(DEMO_FAIL),--fail-verify || test $$? = 21)

# Each libFuzzer harness of fuzz/ for FUZZ_SECONDS (clang, installed when
# missing). New inputs go to build/fuzz/corpus/<name>, findings to
# build/fuzz/findings/; the committed seeds in fuzz/corpus/<name> are read.
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang
FUZZ_HARNESSES = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

.PHONY: fuzz fuzz-deps

fuzz-deps: deps
	$(call install_missing,$(FUZZ_PACKAGES))

fuzz: fuzz-deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	@mkdir -p build/fuzz/findings
	@for h in $(FUZZ_HARNESSES); do \
	    mkdir -p build/fuzz/corpus/$$h; \
	    echo "== fuzz_$$h for $(FUZZ_SECONDS) s"; \
	    build/fuzz/fuzz/fuzz_$$h -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=8192 \
	        -print_final_stats=1 -artifact_prefix=build/fuzz/findings/$$h- \
	        build/fuzz/corpus/$$h fuzz/corpus/$$h || exit 1; \
	done
