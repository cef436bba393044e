#!/usr/bin/env bash
# The station server's package: builds it (scripts/build-station.sh) and a newer release of
# it with one test-only schema migration more, then checks both as an administrator meets
# them (tests/package/check-station.sh): lintian, the sandbox's exposure, and install,
# records, credentials, backup and restore, upgrade, downgrade refused and purge under a
# real systemd in a container.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build-station.sh
version=$(dpkg-deb -f "$(ls build-station/kelpo-station_*_amd64.deb)" Version)
# Only the schema and the version differ: the compiler cache makes this build cheap.
KELPO_STATION_BUILD_DIR=build-station-next bash scripts/build-station.sh \
  -DKELPO_STATION_TEST_MIGRATION=ON -DKELPO_STATION_VERSION="$version+next1"
bash tests/package/check-station.sh "$(ls build-station/kelpo-station_"$version"_amd64.deb)" \
  "$(ls build-station-next/kelpo-station_"$version"+next1_amd64.deb)"
