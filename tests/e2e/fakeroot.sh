#!/bin/sh
# Runs a command with device files and tools placed at their absolute paths, without
# touching this machine: meant to run under `unshare --mount --propagation private` as
# root. The whole file system is overlaid (writes stay private), /tmp is a fresh tmpfs,
# the tree in STAGE is copied onto the overlay, and WORK stays shared so the caller sees
# what is written there.
#
# usage: fakeroot.sh STAGE WORK COMMAND [ARG...]
set -e
# The command gets the caller's PATH (a test may name only its fake tools there); this
# script uses the system's own.
caller_path=${PATH-}
caller_has_path=${PATH+yes}
PATH=/usr/sbin:/usr/bin:/sbin:/bin
stage=$1
work=$2
shift 2
scratch=$work/.fakeroot
mkdir -p "$scratch"
mount -t tmpfs tmpfs "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
for m in /proc /dev /sys; do
  mount --rbind "$m" "$scratch/root$m"
done
mount -t tmpfs tmpfs "$scratch/root/tmp"
# The fresh /tmp hides programs that live under /tmp (a checkout there): bring back the
# directories of the command's files and of the caller's PATH entries (fake tools) found
# there. WORK is bound after, so it stays on top.
bind_back() {
  case "$1" in
    /tmp/?*)
      if [ -d "$1" ] && ! mountpoint -q "$scratch/root$1"; then
        mkdir -p "$scratch/root$1"
        mount --bind "$1" "$scratch/root$1"
      fi
      ;;
  esac
}
for arg in "$@"; do
  if [ -f "$arg" ]; then
    bind_back "$(dirname "$arg")"
  fi
done
old_ifs=$IFS
IFS=:
for dir in $caller_path; do
  IFS=$old_ifs
  bind_back "$dir"
done
IFS=$old_ifs
mkdir -p "$scratch/root$work"
mount --bind "$work" "$scratch/root$work"
if [ -d "$stage" ]; then
  # Replace, never write through: a staged file whose place holds a symlink (reboot ->
  # /bin/systemctl) would otherwise be written to the link's target, which this script,
  # still outside the chroot, resolves on the real machine.
  cp -a --remove-destination "$stage/." "$scratch/root/"
fi
cd /
if [ -n "$caller_has_path" ]; then
  exec chroot "$scratch/root" /usr/bin/env "PATH=$caller_path" /bin/sh -c 'cd "$0" && exec "$@"' "$work" "$@"
fi
exec chroot "$scratch/root" /usr/bin/env -u PATH /bin/sh -c 'cd "$0" && exec "$@"' "$work" "$@"
