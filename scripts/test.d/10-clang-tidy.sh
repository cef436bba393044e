#!/usr/bin/env bash
# clang-tidy gate: the checks in .clang-tidy (naming, bugprone-*, performance-*, a cognitive
# complexity ceiling) over every translation unit of src/, probe/ and bench/ in the native
# build's compile database (bench/ only where that build has the benchmarks), with their headers; any warning fails the stage. The tests are
# left out: their bodies are GoogleTest assertion macros, which the complexity count reads as
# branches, and they take half the time. Runs on every core (KELPO_TIDY_JOBS overrides).
#
# A whole run costs about 8 minutes of CPU (each unit parses Beast or the JSON library anew), so
# a unit found clean leaves a stamp in <build>/clang-tidy-clean/: the hash of .clang-tidy,
# clang-tidy's version, its compile command and every file it includes (as ninja recorded them
# when it was built). A later run checks only the units whose stamp no longer matches; a CI
# machine that keeps the build directory between runs pays for what changed. KELPO_TIDY_ALL=1
# checks every unit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && cd "${KELPO_NATIVE_BUILD_DIR:-build}" && pwd)
bash "$root/scripts/install-deps.sh"
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
if [ ! -f "$build/compile_commands.json" ]; then
  echo "10-clang-tidy: no compile database in $build (configure the native build first)" >&2
  exit 1
fi
jobs=${KELPO_TIDY_JOBS:-$(nproc)}
stamps="$build/clang-tidy-clean"
[ "${KELPO_TIDY_ALL:-}" = 1 ] && rm -rf "$stamps"
mkdir -p "$stamps"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The units to check, one "file<TAB>stamp<TAB>key" line each (key empty: no stamp is possible).
"$tidy" --version >"$work/version"
ninja -C "$build" -t deps >"$work/deps" 2>/dev/null || true
python3 - "$root" "$build" "$stamps" "$work" >"$work/units" <<'EOF'
import hashlib, json, os, re, shlex, sys
root, build, stamps, work = sys.argv[1:]
ours = re.compile("^" + re.escape(root) + "/(src|probe|bench)/")
deps, obj = {}, None
for line in open(os.path.join(work, "deps")):
    if not line.startswith(" ") and ": #deps" in line:
        obj = line.split(": #deps")[0]
        deps[obj] = [] if "(VALID)" in line else None
    elif obj is not None and line.strip() and deps.get(obj) is not None:
        deps[obj].append(line.strip())
digests = {}
def digest(path):
    path = os.path.normpath(os.path.join(build, path))
    if path not in digests:
        try:
            with open(path, "rb") as f:
                digests[path] = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            digests[path] = "missing"
    return path + " " + digests[path]
common = hashlib.sha256(open(os.path.join(root, ".clang-tidy"), "rb").read() +
                        open(os.path.join(work, "version"), "rb").read()).hexdigest()
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    f = entry["file"]
    if not ours.match(f):
        continue
    args = shlex.split(entry["command"])
    out = args[args.index("-o") + 1] if "-o" in args else None
    stamp = os.path.join(stamps, hashlib.sha256(f.encode()).hexdigest())
    key = ""
    if out is not None and deps.get(out):
        h = hashlib.sha256((common + "\n" + entry["command"] + "\n").encode())
        for d in deps[out]:
            h.update((digest(d) + "\n").encode())
        key = h.hexdigest()
    if key and os.path.exists(stamp) and open(stamp).read() == key:
        continue
    print(f"{f}\t{stamp}\t{key}")
EOF
units=$(wc -l <"$work/units")
total=$(grep -c '"file"' "$build/compile_commands.json")
if [ "$units" -eq 0 ]; then
  echo "10-clang-tidy: src/ probe/ bench/ clean, nothing changed since the last run"
  exit 0
fi

# Each unit alone, on every core; its findings in a log of its own, its stamp only when clean.
# Only the findings and their context go to the output: not the counts of warnings suppressed
# in system headers.
export tidy build
# shellcheck disable=SC2016
cut -f1-3 "$work/units" | tr '\t' '\n' | xargs -d '\n' -n 3 -P "$jobs" sh -c '
  log=$(mktemp)
  if "$tidy" -quiet -p "$build" "$1" >"$log" 2>&1 && ! grep -q "warning:\|error:" "$log"; then
    [ -n "$3" ] && printf %s "$3" >"$2"
    rm -f "$log"
  else
    grep -v -e "warnings\? generated\.$" -e "^Suppressed " -e "^Use -header-filter" \
      -e "warnings\? treated as errors\?$" "$log" >&2 || true
    rm -f "$log"
    exit 1
  fi' sh || {
  echo "10-clang-tidy: findings above (fix them, or justify an exception in .clang-tidy)" >&2
  exit 1
}
echo "10-clang-tidy: $units of $total units checked (the rest unchanged since found clean), those of src/ probe/ bench/ clean"
