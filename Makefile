# Convenience entry points; the scripts do the work.
.PHONY: test bench run-mock run-station

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh $(BENCH_ARGS)

run-mock:
	bash scripts/run-mock.sh

run-station:
	bash scripts/run-station.sh
