#!/usr/bin/env bash
# Fails when a C or C++ file of ours differs from .clang-format. Generated files live in
# the build directories, outside these folders; third-party code is not kept in the tree.
# The files are found on disk, not through git, which a fresh machine may not have.
set -euo pipefail
cd "$(dirname "$0")/.."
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
