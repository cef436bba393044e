#!/usr/bin/env bash
# The station server (kelpo-station): lint of its API description, the check of the answers
# its tests recorded against it, and its PostgreSQL tests once more with CI=true, so that a
# PostgreSQL that cannot be started fails here instead of being skipped. The tests start
# PostgreSQL 15 themselves (Debian's postgresql-15, installed by install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && cd "${KELPO_NATIVE_BUILD_DIR:-build}" && pwd)
bash "$root/scripts/install-deps.sh"
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "55-station-server: node and npm are needed" >&2
  exit 1
}
cd "$root/tools/station-tests"
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx --no-install redocly lint --config redocly.yaml ../../docs/station-openapi.yaml
if [ ! -d "$build/station-answers" ]; then
  echo "55-station-server: no answers recorded in $build/station-answers (run the station tests first)" >&2
  exit 1
fi
node lib/check-answers.mjs --station "$build/station-answers"
CI=true ctest --test-dir "$build" -L station -R '[Pp]ostgres' --output-on-failure -j 4
