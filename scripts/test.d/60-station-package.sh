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
# Only the schema and the version differ: the compiler cache makes this build cheap, and
# the run says how cheap (objects from the cache, objects compiled).
cache_counts() {
  ccache --print-stats 2>/dev/null |
    awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ { hit += $2 } $1 == "cache_miss" { miss += $2 }
         END { print hit + 0, miss + 0 }'
}
read -r hits misses < <(cache_counts)
KELPO_STATION_BUILD_DIR=build-station-next bash scripts/build-station.sh \
  -DKELPO_STATION_TEST_MIGRATION=ON -DKELPO_STATION_VERSION="$version+next1"
if command -v ccache >/dev/null; then
  read -r hits_after misses_after < <(cache_counts)
  echo "the newer release's build: $((hits_after - hits)) objects from the compiler cache, $((misses_after - misses)) compiled"
fi
bash tests/package/check-station.sh "$(ls build-station/kelpo-station_"$version"_amd64.deb)" \
  "$(ls build-station-next/kelpo-station_"$version"+next1_amd64.deb)"
