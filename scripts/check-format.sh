#!/usr/bin/env bash
# Fails when a C or C++ file of ours differs from .clang-format. Generated files live in
# the build directories, outside git; third-party code is not kept in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(git ls-files -- src probe tests bench fuzz | grep -E '\.(c|cc|cpp|h|hpp)$')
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
