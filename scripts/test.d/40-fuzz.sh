#!/usr/bin/env bash
# Fuzz stage: builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, the "fuzz" preset) and runs each one for a bounded time, two at a time, starting
# from its checked-in corpus in fuzz/corpus/<target>/ (and dictionary fuzz/dict/<target>.dict
# when there is one). Every corpus file, the reproducers of
# fixed crashes included, is replayed first. Fails when any target finds a crash, a leak, a
# time-out or a failed check.
#
#   KELPO_FUZZ_SECONDS   seconds per target (default 15: the test command's share; a longer
#                        campaign, say 600, finds more)
#   KELPO_FUZZ_JOBS      targets run at once (default 2)
#   KELPO_FUZZ_BUILD_DIR build directory (default build-fuzz)
#   KELPO_CMAKE_ARGS     extra arguments for the configure step
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${KELPO_FUZZ_SECONDS:-15}
jobs=${KELPO_FUZZ_JOBS:-2}
build=${KELPO_FUZZ_BUILD_DIR:-build-fuzz}
# shellcheck disable=SC2086
cmake --preset fuzz -B "$build" ${KELPO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target fuzzers -- -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done

run_one() {
  local t=$1 seconds=$2 build=$3 work=$4
  mkdir -p "$work/$t/corpus" "$work/$t/tmp"
  # New inputs go to a scratch copy; the checked-in corpus stays as it is.
  cp -a "fuzz/corpus/$t/." "$work/$t/corpus/"
  local start end rc=0
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  start=$(date +%s)
  # The service's mode variable quiets the framework's diagnostic lines; the request log and
  # recovery reports go to descriptors libFuzzer closes (its own report stays visible).
  KELPO_MODE=release TMPDIR="$work/$t/tmp" \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$t/" "${dict[@]}" \
    "$work/$t/corpus" >"$work/$t.log" 2>&1 || rc=$?
  end=$(date +%s)
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || echo "?")
  if [ "$rc" -ne 0 ]; then
    echo "FAIL fuzz_$t (exit $rc after $((end - start)) s)" >&2
    grep -E -A40 'ERROR|check failed|Test unit written' "$work/$t.log" | head -80 >&2 || tail -40 "$work/$t.log" >&2
    for a in "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
      [ -e "$a" ] && echo "reproducer ($a), base64: $(base64 -w0 "$a")" >&2
    done
    return 1
  fi
  echo "ok   fuzz_$t: $((end - start)) s, $execs runs"
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz stage failed" >&2
  exit 1
fi
echo "fuzz stage: ${#targets[@]} targets, ${seconds} s each"
