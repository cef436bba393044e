# Boots this machine's systemd as PID 1 of a private container, for the unit checks
# (check-unit.sh, check-station.sh). Sourced, not run:
#
#   . tests/package/container.sh
#   container_init            # scratch space, the cgroup, the EXIT trap; sets $up
#   ...write files into "$up" (the container's root is an overlay: $up over this machine's /)
#   container_boot            # systemd as PID 1, until it runs; sets $sd_pid
#   inside systemctl start some.service
#
# The container has its own PID, mount, network, IPC, host name and cgroup namespaces, on an
# overlay of this machine's root: the machine itself is not touched (a package installed in
# the container lands in the overlay), services listen on the container's own loopback. Its
# systemd starts nothing but what the checks start. Needs root, unshare, overlayfs, cgroup2
# and systemd.

container_init() {
  # A cgroup2 directory of our own for the container's systemd (its cgroup namespace root).
  local cgroot
  if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    cgroot=/sys/fs/cgroup
  elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    cgroot=/sys/fs/cgroup/unified
  else
    echo "container: no cgroup2 hierarchy on this machine" >&2
    exit 1
  fi
  scratch=$(mktemp -d /tmp/kelpo-unit.XXXXXX)
  cgroup=$cgroot$(sed -n 's/^0:://p' /proc/self/cgroup | sed 's:/$::')/kelpo-unit-$$
  sd_pid=
  trap container_cleanup EXIT
  mount -t tmpfs -o mode=700 tmpfs "$scratch"
  mkdir -p "$scratch"/{upper,work,root} "$cgroup"
  # What goes into the container's root (the overlay's upper layer).
  up=$scratch/upper
  # Through the machine's own links (/lib is /usr/lib on a merged system): a directory in
  # the upper layer would hide the link below it.
  unit_dir=$up$(realpath -m /lib/systemd/system)
  mkdir -p "$unit_dir" "$up/etc/systemd/system"
  # A target that pulls in nothing, and the machine-wide set-up services masked: the
  # container starts systemd and what the checks start, no more.
  cat > "$up/etc/systemd/system/kelpo-check.target" <<'UNIT'
[Unit]
Description=Unit checks
DefaultDependencies=no
UNIT
  local masked
  for masked in systemd-sysctl.service systemd-modules-load.service systemd-udevd.service \
    systemd-udev-trigger.service systemd-journald-audit.socket systemd-binfmt.service \
    systemd-timesyncd.service getty.target console-getty.service; do
    ln -s /dev/null "$up/etc/systemd/system/$masked"
  done
}

container_cleanup() {
  if [ -n "$sd_pid" ] && kill -0 "$sd_pid" 2>/dev/null; then
    # PID 1 of the container: its end ends every process in it.
    kill -KILL "$sd_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sd_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -d "$cgroup" ]; then
    # Whatever is left in the container's cgroup ends too; the cgroups go once empty.
    echo 1 > "$cgroup/cgroup.kill" 2>/dev/null || true
    for _ in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
  fi
  umount -l "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}

inside() { nsenter -t "$sd_pid" -m -u -i -n -p -C -r -w "$@"; }

container_boot() {
  # The container. Its systemd runs with the powers that touch the whole machine dropped
  # (modules, clock, kernel log), and /proc/sys read-only.
  sh -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' _ "$cgroup" \
    unshare --mount --pid --fork --cgroup --uts --ipc --net --propagation private bash -c '
    set -e
    s=$1; r=$s/root
    mount -t overlay overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" "$r"
    mount -t proc proc "$r/proc"
    mount --bind "$r/proc/sys" "$r/proc/sys"; mount -o remount,bind,ro "$r/proc/sys"
    mount -t sysfs -o ro sysfs "$r/sys"
    mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"
    mount -t tmpfs -o mode=755 tmpfs "$r/dev"
    for n in null zero full random urandom tty; do touch "$r/dev/$n"; mount --bind "/dev/$n" "$r/dev/$n"; done
    mkdir -p "$r/dev/pts" "$r/dev/shm" "$r/dev/net"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"; ln -s pts/ptmx "$r/dev/ptmx"
    mount -t tmpfs tmpfs "$r/dev/shm"
    # A device node for the checks to open (the tun device: opening it changes nothing).
    mknod -m 666 "$r/dev/net/tun" c 10 200
    mount -t tmpfs tmpfs "$r/tmp"; mount -t tmpfs tmpfs "$r/run"
    hostname kelpo-check
    cd "$r"; mkdir -p .oldroot; pivot_root . .oldroot; umount -l /.oldroot; rmdir /.oldroot
    # Shared within the container, as systemd makes the root of a machine it boots (it
    # leaves that to a container manager): mounts a service'"'"'s helper makes in a namespace
    # of its own (the credentials directory) reach the rest of the container.
    mount --make-rshared /
    exec setpriv --bounding-set -sys_module,-sys_time,-syslog,-wake_alarm \
      /usr/bin/env -i container=kelpo-check PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      /lib/systemd/systemd --system --unit=kelpo-check.target --log-target=journal-or-kmsg
  '  _ "$scratch" >"$scratch/console.log" 2>&1 &
  local starter=$!
  # systemd is the one child of the unshare process.
  for _ in $(seq 100); do
    sd_pid=$(awk '{print $1}' "/proc/$starter/task/$starter/children" 2>/dev/null || true)
    [ -n "$sd_pid" ] && [ "$(cat "/proc/$sd_pid/comm" 2>/dev/null || true)" = systemd ] && break
    sd_pid=
    kill -0 "$starter" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$sd_pid" ]; then
    echo "container: it did not start" >&2
    cat "$scratch/console.log" >&2
    exit 1
  fi
  local state=
  for _ in $(seq 150); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) break ;; esac
    sleep 0.2
  done
  if [ "$state" != running ] && [ "$state" != degraded ]; then
    echo "container: systemd did not start in it (state '$state')" >&2
    cat "$scratch/console.log" >&2
    exit 1
  fi
  echo "systemd $(inside systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') in a container ($state)"
}

# wait_for SECONDS COMMAND...: until the command succeeds, or false after that long.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$deadline" ] || return 1; sleep 0.2; done
}
