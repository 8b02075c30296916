# The two set-up commands of the README. Each installs what is missing
# (Debian packages, as root), then drives the CMake presets.
PACKAGES := cmake ninja-build g++ libicu-dev libjson-c-dev zlib1g-dev \
            libgtest-dev libgmock-dev libbenchmark-dev e2fsprogs util-linux

.PHONY: test demo deps

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null \
	    | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "installing:$$missing"; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	    else \
	        echo "missing packages (run as root to install):$$missing"; exit 1; \
	    fi; \
	fi

test: deps
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev

demo: deps
	cmake --preset release
	cmake --build --preset release
