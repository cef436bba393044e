#!/usr/bin/env bash
# Fails when a C or C++ file of ours differs from .clang-format, or when the station page's
# JavaScript (station/js, and the station tools in tools/station-tests) differs from
# .prettierrc.json or breaks ESLint's recommended rules (tools/station-tests/eslint.config.js).
# Generated files live in the build directories, outside these folders; third-party code is
# not kept in the tree. The files are found on disk, not through git, which a fresh machine
# may not have.
#   usage: scripts/check-format.sh [--cpp-only]
# --cpp-only skips the JavaScript, for a machine without node; the test command checks both
# (it installs node for the station stages anyway). ESLint and Prettier are the versions
# pinned in tools/station-tests/package-lock.json, installed there by `npm ci` when missing
# or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
js=1
case "${1:-}" in
  --cpp-only) js=0 ;;
  "") ;;
  *) echo "usage: $0 [--cpp-only]" >&2; exit 2 ;;
esac
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(find src probe tests bench fuzz -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
  -o -name '*.h' -o -name '*.hpp' \) | sort)
if ((${#files[@]} == 0)); then
  echo "format: no C or C++ files found" >&2
  exit 1
fi
bad=()
for f in "${files[@]}"; do
  if ! "$format" --style=file --dry-run --Werror "$f" 2>/dev/null; then
    bad+=("$f")
  fi
done
if ((${#bad[@]} > 0)); then
  printf 'not formatted (run %s -i on them):\n' "${format##*/}" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
[ "$js" = 1 ] || exit 0

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "format: node and npm are needed for the JavaScript check (scripts/install-deps.sh station-tests; --cpp-only skips it)" >&2
  exit 1
fi
tools=tools/station-tests
if [ ! -f "$tools/node_modules/.package-lock.json" ] || [ "$tools/package-lock.json" -nt "$tools/node_modules/.package-lock.json" ]; then
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
fi
js_paths=(station/js "$tools/lib" "$tools/test" "$tools/eslint.config.js")
if ! "$tools/node_modules/.bin/prettier" --check --log-level warn "${js_paths[@]}"; then
  echo "not formatted (run $tools/node_modules/.bin/prettier --write on them)" >&2
  exit 1
fi
"$tools/node_modules/.bin/eslint" --max-warnings 0 -c "$tools/eslint.config.js" "${js_paths[@]}"
echo "format: JavaScript checked (Prettier, ESLint)"
