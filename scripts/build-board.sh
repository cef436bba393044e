#!/usr/bin/env bash
# Builds both programs for the board (32-bit ARM, hard float) and its Debian package:
#   build-armhf/kelpo-testing-server, build-armhf/temp-probe,
#   build-armhf/kelpo-testing-server_<version>_armhf.deb
# Installs the cross compiler and the armhf libraries first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh board
build=build-armhf
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "${KELPO_JOBS:-$(nproc)}"
(cd "$build" && cpack >/dev/null)
for program in kelpo-testing-server temp-probe; do
  arm-linux-gnueabihf-strip -o "$build/$program.stripped" "$build/$program"
  printf '%-22s %9d bytes stripped\n' "$program" "$(stat -c %s "$build/$program.stripped")"
  rm -f "$build/$program.stripped"
done
ls "$build"/kelpo-testing-server_*_armhf.deb
