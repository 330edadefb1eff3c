# Qorvane: build, test and run.
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
XVFB := $(shell command -v xvfb-run 2>/dev/null)
XVFB_RUN := $(if $(XVFB),xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96",)
CMAKE_FLAGS ?=
PYTEST = $(XVFB_RUN) $(PYTHON) -m pytest -q
# Window tests measure timers and pointer events: fewer of them at once keeps a
# busy machine from starving their event loops (each test process works on an X
# server of its own); the tests that make real OpenGL contexts run alone.
GUI_JOBS ?= 4
# The window tests run in this many parts, each with processes of its own: a test
# process's heap only grows (Tk and Matplotlib keep what they free for reuse), and
# over the whole folder its processes together came near a 24 GB machine's memory.
GUI_PARTS ?= 2
GUI_TESTS = for part in $$(seq 1 $(GUI_PARTS)); do \
	    files=$$(ls tests/gui/test_*.py | grep -vx tests/gui/test_glpane_glx.py | \
	        awk -v n=$(GUI_PARTS) -v p=$$part 'NR % n == p % n'); \
	    $(PYTEST) -n $(GUI_JOBS) $$files || status=1; \
	done

# The test runs have a home folder of their own, removed when the recipe ends: HOME
# points there, XDG_CACHE_HOME into it and the other XDG folders fall back to it, so
# that nothing they run writes into the user's home (the Gmsh probe's records in
# ~/.cache/qorvane, the console's history, the font, shader and settings files of
# Matplotlib, Mesa, FLTK and LibreCAD); tests/conftest.py takes it from QORVANE_TEST_HOME.
TEST_HOME = home=$$(mktemp -d -t qorvane-test-home-XXXXXX) || exit 1; \
	trap 'rm -rf "$$home"' EXIT; unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME; \
	export QORVANE_TEST_HOME="$$home" HOME="$$home" XDG_CACHE_HOME="$$home/.cache"

# The linter over the package, the tests and the benchmarks: any line it prints (an
# unused or undefined name, a redefinition, a file it cannot read) fails the target.
LINT = lint=$$($(PYTHON) -m pyflakes qorvane tests bench 2>&1); \
	if [ -n "$$lint" ]; then printf '%s\n' "$$lint"; false; fi

.PHONY: all build configure test test-cpp test-py test-asan run example deps bench clean acceptance \
	install uninstall

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The random sessions of tests/gui/test_random_sessions.py run their kept seeds and one
# new seed each run, printed here (QORVANE_SESSION_SEEDS=N runs seed N alone).
FRESH_SEED = seed=$${QORVANE_FRESH_SEED:-$$(od -An -N3 -tu4 /dev/urandom | tr -d ' ')}; \
	export QORVANE_FRESH_SEED=$$seed; echo "random sessions: new seed $$seed"

test: build
	@$(TEST_HOME); $(FRESH_SEED); status=0; \
	$(LINT) || status=1; \
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure || status=1; \
	$(PYTEST) -n auto tests qorvane --ignore=tests/gui || status=1; \
	$(GUI_TESTS); \
	$(PYTEST) -p no:xdist tests/gui/test_glpane_glx.py || status=1; \
	exit $$status

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-py: build
	@$(TEST_HOME); $(FRESH_SEED); status=0; \
	$(PYTEST) -n auto tests qorvane --ignore=tests/gui || status=1; \
	$(GUI_TESTS); \
	$(PYTEST) -p no:xdist tests/gui/test_glpane_glx.py || status=1; \
	exit $$status

# The C++ suites again under the address and undefined-behaviour sanitizers.
SANITIZE := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
test-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="-O1 -g $(SANITIZE)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	    -DQOR_MODULE_DIR=$(CURDIR)/build-asan/module -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -j $(JOBS) --output-on-failure

# Every example project meshed and solved headless, slow ones included: one line each
# with its figures, the expected figures and the time taken; then a new user's first
# session in the window, every tutorial, a user's session in the Drawing workspace and a
# user's design session, each driven through a real window; then the ball on a block.
# Each part runs whatever the others gave and ends with a line of its wall-clock time.
ACCEPTANCE_PART = t0=$$(date +%s); $(2) || status=1; \
	echo "acceptance: $(1) took $$(($$(date +%s) - t0)) s"
acceptance: build
	@$(TEST_HOME); status=0; \
	$(call ACCEPTANCE_PART,examples,QORVANE_SLOW=1 $(PYTHON) tests/acceptance/report.py); \
	$(call ACCEPTANCE_PART,window walk,QORVANE_SLOW=1 $(PYTEST) -p no:xdist \
	    tests/acceptance/test_window_walk.py); \
	$(call ACCEPTANCE_PART,tutorials,QORVANE_SLOW=1 $(PYTEST) -p no:xdist -rs \
	    tests/acceptance/test_tutorials.py); \
	$(call ACCEPTANCE_PART,drawing session,$(XVFB_RUN) $(PYTHON) \
	    tests/acceptance/drawing_session.py); \
	$(call ACCEPTANCE_PART,design session,QORVANE_SLOW=1 $(PYTEST) -p no:xdist \
	    tests/acceptance/test_design_session.py); \
	$(call ACCEPTANCE_PART,Hertz block,QORVANE_SLOW=1 $(PYTEST) -p no:xdist \
	    tests/acceptance/test_hertz_block.py); \
	exit $$status

deps:
	scripts/install-deps

# The package for this user, from Debian's pip without build isolation (Debian's NumPy,
# Matplotlib, Tk and Gmsh serve it): import qorvane from any folder, and the commands
# qorvane and qorvane-gui in ~/.local/bin. The module is built here first, in build/ and
# with the build's progress on the terminal (pip shows a child's output only at the end);
# setup.py then finds build/ configured and takes its module.
USER_BASE = $(shell $(PYTHON) -m site --user-base)
install: deps configure
	cmake --build $(BUILD) --target _core -j $(JOBS)
	JOBS=$(JOBS) $(PYTHON) -m pip install --user --no-build-isolation --break-system-packages .
	@case ":$$PATH:" in *":$(USER_BASE)/bin:"*) ;; *) \
	    echo "Add $(USER_BASE)/bin to PATH to run qorvane and qorvane-gui by name.";; esac

uninstall:
	@if [ -x "$(USER_BASE)/bin/qorvane-gui" ]; then "$(USER_BASE)/bin/qorvane-gui" --remove-shortcut; fi
	$(PYTHON) -m pip uninstall -y --break-system-packages qorvane
	rm -rf "$(USER_BASE)/qorvane-icon"

run: deps build
	$(PYTHON) bin/qorvane-gui

example: deps build
	$(PYTHON) examples/quickstart.py

bench:
	scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_NATIVE=ON \
	    -DQOR_BENCH=ON -DQOR_MODULE_DIR=$(CURDIR)/build-bench/module -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build build-bench -j $(JOBS)
	$(PYTHON) bench/run.py --build build-bench

clean:
	rm -rf $(BUILD) build-bench build-asan build-wheel build-py qorvane/_core*.so qorvane/_version.py
