#!/usr/bin/env bash
# Checks built or packaged programs for what a shipped program must carry:
#   - Debian's hardening: hardening-check (devscripts) for PIE, stack protector, fortified
#     calls, RELRO and BIND_NOW; and, where debug information says how each of our
#     translation units was compiled (unstripped programs, as the build leaves them),
#     -fstack-protector-strong and -fstack-clash-protection on every one of them
#     (hardening-check can only find stack-clash probes in x86 code).
#     Control-flow protection is not asked for: Debian 12's hardening flags do not include it,
#     and 32-bit ARM has none.
#   - on a 32-bit target, 64-bit time: no import of a glibc entry point that has a 64-bit
#     time twin (clock_gettime beside __clock_gettime64, stat64 beside __stat64_time64, ...).
#     The twins are read from the target's own C library, so a remaining 32-bit call from a
#     library linked in statically shows up as well as one from our code. The time-related
#     imports are listed.
#   - with LINK_ORDER=FILE: how many of the functions that list names the program holds,
#     i.e. how many the link could place (prints the count, checks nothing).
#
# usage: check-binaries.sh PROGRAM...
set -euo pipefail
command -v hardening-check >/dev/null || { echo "hardening-check (devscripts) is needed" >&2; exit 2; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }
src=$(realpath "$(dirname "$0")/../..")

libcOf() {  # the C library the program's architecture loads
  case "$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')" in
    ARM) echo /lib/arm-linux-gnueabihf/libc.so.6 ;;
    "Advanced Micro Devices X86-64") echo /lib/x86_64-linux-gnu/libc.so.6 ;;
    *) echo "" ;;
  esac
}

for program in "$@"; do
  name=${program##*/}
  echo "== $program"
  if report=$(hardening-check --nocfprotection "$program" 2>&1); then
    echo "ok: $name hardening-check"
  else
    fail "$name hardening-check"
  fi
  # (Its disassembly, for the stack-clash probes, knows x86 only: that complaint is left out.)
  grep -v -e "^objdump: can't disassemble" -e '^$' <<<"$report" | sed 's/^/   /'


  # Our translation units, from the debug information: each must have been compiled with the
  # stack protector and stack-clash protection.
  if readelf -S -W "$program" | grep -q '\.debug_info'; then
    # A unit's name may be relative to its compile directory (a build through ccache with a
    # base directory compiles "../src/x.cpp").
    unprotected=$(readelf --debug-dump=info --dwarf-depth=1 "$program" 2>/dev/null | python3 -c '
import os, re, sys
src = sys.argv[1] + "/"
units, unit = [], None
for line in sys.stdin:
    if "DW_TAG_compile_unit" in line:
        unit = {}
        units.append(unit)
        continue
    m = re.search(r"DW_AT_(producer|name|comp_dir)\s*:(?: \(indirect[^)]*\):)?\s*(.*)", line)
    if m and unit is not None and m.group(1) not in unit:
        unit[m.group(1)] = m.group(2).strip()
bad, ours = [], 0
for u in units:
    if "name" not in u or "producer" not in u:
        continue
    name = u["name"]
    if not name.startswith("/"):
        # Relative to the build directory, which a compiler cache may have taken from another
        # checkout: the part after the leading "../" is the path in the tree.
        rel = os.path.normpath(name)
        while rel.startswith("../"):
            rel = rel[3:]
        name = src + rel
    if name.startswith(src) and name[len(src):].split("/")[0] in ("src", "probe"):
        ours += 1
        if not all(f in u["producer"].split() for f in ("-fstack-protector-strong", "-fstack-clash-protection")):
            bad.append(name[len(src):])
print(ours, *bad)
' "$src")
    read -r ours unprotected <<<"$unprotected"
    check "$name: our $ours translation units have the stack protector and stack-clash protection${unprotected:+ (not: $unprotected)}" \
      test "$ours" -gt 0 -a -z "$unprotected"
  else
    echo "skip: $name has no debug information: compiler flags of its translation units not checked"
  fi

  # 64-bit time on 32-bit targets.
  if [ "$(readelf -h "$program" | sed -n 's/^ *Class: *//p')" = ELF32 ]; then
    libc=$(libcOf "$program")
    if [ -z "$libc" ] || [ ! -e "$libc" ]; then
      fail "$name: no C library of its architecture to compare with"
      continue
    fi
    result=$(python3 - "$program" "$libc" <<'PY'
import re, subprocess, sys
program, libc = sys.argv[1:]

def dynsyms(path, defined):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":"):
            continue
        if (f[6] != "UND") == defined:
            names.add(re.sub(r"@.*", "", f[7]))
    return names

exports = dynsyms(libc, True)
imports = dynsyms(program, False)
# glibc names the 64-bit time entry points after the 32-bit ones: __time64 for time,
# __gmtime64_r for gmtime_r, __stat64_time64 for stat64 (and stat), __fcntl_time64 for
# fcntl. __open64 and the like are large-file aliases of a public name (open64): not time.
twin_of = {}
for e in exports:
    if m := re.fullmatch(r"__(\w+?)(64)?_time64", e):
        twin_of[m.group(1)] = e
        if m.group(2):
            twin_of[m.group(1) + "64"] = e
    elif m := re.fullmatch(r"__(\w+)64_r", e):
        twin_of[m.group(1) + "_r"] = e
    elif m := re.fullmatch(r"__(\w+)64", e):
        if m.group(1) + "64" not in exports:
            twin_of[m.group(1)] = e
twins = set(twin_of.values())
thirty_two = sorted(i for i in imports if i in twin_of)
sixty_four = sorted(i for i in imports if i in twins)
print("64-bit time imports: " + (" ".join(sixty_four) or "none"))
print("32-bit time imports: " + (" ".join(f"{i} (64-bit: {twin_of[i]})" for i in thirty_two) or "none"))
PY
)
    echo "   ${result//$'\n'/$'\n'   }"
    check "$name calls only 64-bit time entry points" grep -q '^32-bit time imports: none$' <<<"$result"
  fi

  if [ -n "${LINK_ORDER:-}" ]; then
    listed=$(grep -c . "$LINK_ORDER")
    placed=$(readelf -s -W "$program" | awk '$4 == "FUNC" && $7 != "UND" {print $8}' | sed 's/@.*//' | sort -u |
      comm -12 - <(sort -u "$LINK_ORDER") | wc -l)
    echo "link order: $name holds $placed of the $listed functions ${LINK_ORDER##*/} lists"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "binary check: $failures failed" >&2
  exit 1
fi
echo "binary check: all passed"
