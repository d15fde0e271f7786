# make run   — set up what is missing, build, start the local servers and the desktop client
# make test  — set up, build and run every test
.PHONY: setup build run test web native clean bench

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

run: build
	@scripts/run.sh

test: build
	@scripts/test.sh

bench: build
	@scripts/bench.sh

clean:
	rm -rf build web/dist
