# Developer and CI entry points. `make test` does everything on a fresh machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# Where `make install` puts the programs, the unit and the examples (fixed system paths such as
# /etc/pam.d stay where they are); DESTDIR, when set, is put in front of every path.
PREFIX     ?= /usr
DESTDIR    ?=
# More arguments of scripts/preview, e.g. --shot-only --screenshot docs/screenshot.png.
PREVIEW_ARGS ?=

.PHONY: all deps configure build preview check sanitize tsan fuzz bench test clean install uninstall

all: build

deps:
	bash scripts/install-deps

configure:
	cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD) -j $(JOBS)

# The login screen in a window (Xephyr) or on Xvfb, against the daemon's test mode; writes a
# screenshot and prints its path. Needs root (a private mount namespace).
preview: deps build
	/usr/bin/python3 scripts/preview --build $(BUILD) $(PREVIEW_ARGS)

# Every test: unit tests, then the black-box tests of the built programs.
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer: first the unit tests,
# then the system tests (label system) against the sanitizer build of the daemon, which gets the
# sanitizer runtime and libcrypt preloaded (PAM modules load libcrypt late, after the sanitizer
# has set up its interceptors). pam_wrapper is preloaded ahead of the sanitizer runtime, so the
# link-order check is off; Asio's recycling allocator frees with a size ASan does not expect,
# so that check is off too. fontconfig's caches live until exit and are left out of the leak
# check (tests/lsan.supp).
SANITIZER_ENV = ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:alloc_dealloc_mismatch=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZER_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) \
  $(shell /sbin/ldconfig -p | awk '/libcrypt\.so\.1 /{print $$NF; exit}')
sanitize:
	cmake -G Ninja -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELPDM_SANITIZE=ON -DKELPDM_BENCH=OFF
	ninja -C $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE system
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) KELPDMD_LD_PRELOAD="$(SANITIZER_PRELOAD)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L system

# The daemon built with ThreadSanitizer, and the stress test of its coroutines against it
# (greeters coming and going, signals at varied moments; a few minutes): every report fails
# it. Only the daemon is built. Each run's standard error stays in $(TSAN_BUILD)/stress-logs.
TSAN_ENV = TSAN_OPTIONS=second_deadlock_stack=1:history_size=4
tsan:
	cmake -G Ninja -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPDM_TSAN=ON -DKELPDM_BENCH=OFF
	ninja -C $(TSAN_BUILD) -j $(JOBS) kelpdmd
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure --timeout 600 -R '^system_stress$$'

# Each libFuzzer target for a bounded time.
fuzz:
	bash scripts/fuzz $(FUZZ_SECONDS)

bench: build
	bash bench/run $(BUILD)

# The release-build tests come last, so the run ends with their summary.
test: deps fuzz sanitize tsan check

# The installed programs need the installed library: the loader's cache learns of it at once
# when installing onto this machine itself.
install: build
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)'
	@if [ -z '$(DESTDIR)' ] && [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

# Removes what the install's manifest lists; needs no build tree.
uninstall:
	DESTDIR='$(DESTDIR)' sh scripts/uninstall '$(PREFIX)'
	@if [ -z '$(DESTDIR)' ] && [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
