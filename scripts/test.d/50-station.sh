#!/usr/bin/env bash
# Station side: lint the API description, check the answers the end-to-end tests recorded
# against it, then the page's modules and the browser tests (Debian's chromium, driven by
# playwright-core) against the service in mock mode and the simulated device. Runs on Debian
# 12's node (18.x, installed when the machine has none) and on later releases.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && cd "${KELPO_NATIVE_BUILD_DIR:-build}" && pwd)
bash "$root/scripts/install-deps.sh" station-tests
echo "50-station: node $(node --version), npm $(npm --version), $(/usr/bin/chromium --version 2>/dev/null)" >&2
cd "$root/tools/station-tests"
# No telemetry or update checks from the linter: this network is closed.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
npm ci --no-audit --no-fund --loglevel=error
npx --no-install redocly lint --config redocly.yaml ../../docs/openapi.yaml
if [ ! -d "$build/e2e-answers" ]; then
  echo "50-station: no answers recorded in $build/e2e-answers (run the end-to-end tests first)" >&2
  exit 1
fi
node lib/check-answers.mjs "$build/e2e-answers"
KELPO_NATIVE_BUILD_DIR="$build" nice node lib/run-tests.mjs
