# Convenience entry points; the scripts do the work.
.PHONY: test bench run-mock

test:
	bash scripts/test.sh

bench:
	bash scripts/bench.sh $(BENCH_ARGS)

run-mock:
	bash scripts/run-mock.sh
