# make run   — set up what is missing, build qox, start the local servers and the desktop client
# make test  — set up, build qox and the test programs and run every test
# make bench — the same build and the benchmarks; prints figures
.PHONY: setup build build-qox run test web native clean bench

setup:
	@bash scripts/setup.sh

# qox alone: what `make run` starts
build-qox: setup
	@bash scripts/build.sh qox

build: setup
	@bash scripts/build.sh

run: build-qox
	@bash scripts/run.sh

# the set-up, the build and the tests each note how long they took; scripts/test.sh prints the table
test: export QOX_STEP_TIMES = $(CURDIR)/build/step-times.tsv
test: build
	@bash scripts/test.sh

bench: build
	@bash scripts/bench.sh

clean:
	rm -rf build web/dist
