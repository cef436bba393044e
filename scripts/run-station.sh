#!/usr/bin/env bash
# Serves the station page (station/) on 127.0.0.1, port STATION_PORT (default 8080). Open
# http://127.0.0.1:8080/ and add the nodes by address, or pass them in the address:
# http://127.0.0.1:8080/?nodes=127.0.0.1:3000,127.0.0.1:3001
set -euo pipefail
cd "$(dirname "$0")/../station"
exec python3 -m http.server "${STATION_PORT:-8080}" --bind 127.0.0.1
