# make run   — set up what is missing, build, start the local servers and the desktop client
# make test  — set up, build and run every test
.PHONY: setup build run test web native clean bench

setup:
	@bash scripts/setup.sh

build: setup
	@bash scripts/build.sh

run: build
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh

bench: build
	@bash scripts/bench.sh

clean:
	rm -rf build web/dist
