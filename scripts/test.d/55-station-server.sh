#!/usr/bin/env bash
# The station server (kelpo-station): lint of its API description and the check of the
# answers its tests recorded against it. Its PostgreSQL tests ran in the native run, where a
# PostgreSQL that cannot be started fails them (KELPO_POSTGRES_REQUIRED=1, set by test.sh).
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
