#!/usr/bin/env bash
# Runs one shell script as root inside a throwaway VM that has a real Linux CAN stack (can,
# can-raw, vcan, slcan, and can-j1939 where the kernel has it) and an interface vcan0 that is
# up, and exits with that script's exit status.
#
#   run_in_vm.sh WORKDIR SCRIPT
#
# The VM boots the installed Debian kernel under qemu (TCG, no KVM needed) from a busybox
# initramfs built here. The host's root is shared read-only over virtio-9p and the guest
# chroots into it, so the freshly built binaries, their libraries and can-utils run as they
# are; WORKDIR is shared read-write at the same path and is the script's working directory,
# HOME and TMPDIR (everything else is read-only; /dev, /proc and /sys are the guest's).
# TAVRIN_VM_QEMU names another qemu binary; TAVRIN_VM_TIMEOUT limits a run (default 300 s).
# The script's output reaches the serial console, which this script copies to stdout.
#
# Exit status: the script's, 77 when the machine lacks qemu, the kernel or busybox (the
# reason is printed; CTest reports the test as skipped), 125 when the VM itself failed.
set -euo pipefail

readonly kSkip=77
readonly kVmFailed=125

skip() {
  echo "SKIPPED: $*" >&2
  exit "$kSkip"
}
fail() {
  echo "run_in_vm: $*" >&2
  exit "$kVmFailed"
}

[ $# -eq 2 ] || fail "usage: run_in_vm.sh WORKDIR SCRIPT"
work=$(realpath "$1")
script=$(realpath "$2")
[ -d "$work" ] || fail "no such directory: $work"
[ -f "$script" ] || fail "no such script: $script"
case "$work$script" in
  *[[:space:]]*) fail "paths with white space are not supported: $work $script" ;;
esac

qemu=$(command -v "${TAVRIN_VM_QEMU:-qemu-system-x86_64}" || true)
[ -n "$qemu" ] || skip "${TAVRIN_VM_QEMU:-qemu-system-x86_64} not found (apt-get install qemu-system-x86)"
is_static() {
  local out
  out=$(LC_ALL=C ldd "$1" 2>&1 || true)
  grep -q "not a dynamic executable\|statically linked" <<<"$out"
}
busybox=""
for candidate in "$(command -v busybox || true)" /bin/busybox /usr/bin/busybox; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && is_static "$candidate"; then
    busybox=$candidate
    break
  fi
done
[ -n "$busybox" ] || skip "no static busybox (apt-get install busybox-static)"

# The newest installed kernel whose modules are present too.
kernel=""
release=""
for candidate in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  version=${candidate#/boot/vmlinuz-}
  if [ -r "$candidate" ] && [ -f "/lib/modules/$version/modules.dep" ]; then
    kernel=$candidate
    release=$version
    break
  fi
done
[ -n "$kernel" ] || skip "no kernel with modules in /boot and /lib/modules (apt-get install linux-image-amd64)"
moddir=/lib/modules/$release

# Modules to load, each after the ones it depends on (modules.dep, depth first). Names are
# compared with "-" and "_" taken as the same, as modprobe does; built-in ones are skipped.
# A kernel without an optional one still boots the VM; the scripts that need it find it missing.
builtin=$moddir/modules.builtin
[ -f "$builtin" ] || builtin=/dev/null
wanted="virtio_ring virtio virtio_pci 9pnet 9pnet_virtio 9p can can_raw can_dev vcan slcan"
optional="can_j1939"
order=$(awk -v wanted="$wanted" -v optional="$optional" '
  function key(path,   n) { n = path; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n); return n }
  function add(name,   i, n, d) {
    if (name in done) return 1
    if (!(name in path)) return 0
    done[name] = 1
    n = split(deps[name], d, " ")
    for (i = 1; i <= n; i++) if (!add(d[i])) return 0
    print name "\t" path[name]
    return 1
  }
  FILENAME ~ /modules\.builtin$/ { done[key($1)] = 1; next }
  {
    p = $1; sub(/:$/, "", p); k = key(p); path[k] = p; deps[k] = ""
    for (i = 2; i <= NF; i++) deps[k] = deps[k] " " key($i)
  }
  END {
    n = split(wanted, w, " ")
    for (i = 1; i <= n; i++) if (!add(w[i])) { print "missing\t" w[i]; exit 1 }
    n = split(optional, w, " ")
    for (i = 1; i <= n; i++) add(w[i])
  }' "$builtin" "$moddir/modules.dep") || skip "kernel $release lacks a module: $(tail -n 1 <<<"$order" | cut -f 2)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-vm.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,host,modules}
cp "$busybox" "$root/bin/busybox"
while IFS=$'\t' read -r name path; do
  src=$moddir/$path
  case "$src" in
    *.ko.xz) xz -dc "$src" >"$root/modules/$name.ko" ;;
    *.ko.zst) zstd -qdc "$src" >"$root/modules/$name.ko" ;;
    *.ko.gz) gzip -dc "$src" >"$root/modules/$name.ko" ;;
    *) cp "$src" "$root/modules/$name.ko" ;;
  esac
  echo "$name" >>"$root/modules/order"
done <<<"$order"

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
status=$kVmFailed
run() {
  for m in \$(cat /modules/order); do
    insmod /modules/\$m.ko || { echo "run_in_vm: cannot load module \$m"; return; }
  done
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host ||
    { echo "run_in_vm: cannot mount the host root"; return; }
  mount -t proc proc /host/proc
  mount -t sysfs sysfs /host/sys
  mount -t devtmpfs devtmpfs /host/dev
  # The links udev would make (bash's process substitution needs /dev/fd).
  ln -s /proc/self/fd /host/dev/fd
  ln -s /proc/self/fd/0 /host/dev/stdin
  ln -s /proc/self/fd/1 /host/dev/stdout
  ln -s /proc/self/fd/2 /host/dev/stderr
  mkdir -p /host/dev/pts && mount -t devpts devpts /host/dev/pts
  mkdir -p /host$work
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /host$work ||
    { echo "run_in_vm: cannot mount the work directory"; return; }
  ip link add dev vcan0 type vcan && ip link set vcan0 up ||
    { echo "run_in_vm: cannot create vcan0"; return; }
  echo "run_in_vm: guest ready"
  chroot /host /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=$work \\
    TMPDIR=$work LANG=C.UTF-8 /bin/sh -c 'cd "$work" && exec /bin/bash "$script"' </dev/null
  status=\$?
}
run
sync
echo
echo "TAVRIN_VM_STATUS=\$status"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$tmp/initramfs.gz"

# Generous: a boot takes ~10 s under TCG; the scripts bring their own limits.
limit=${TAVRIN_VM_TIMEOUT:-300}
console=$tmp/console.log
set +e
timeout --kill-after=10 "$limit" "$qemu" -accel tcg -m 512 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$tmp/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1" \
  -nic none \
  -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
  -device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot" \
  -fsdev "local,id=work,path=$work,security_model=none" \
  -device "virtio-9p-pci,fsdev=work,mount_tag=work" \
  </dev/null 2>&1 | sed -u 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g; s/\r$//' | tee "$console"
qemuStatus=${PIPESTATUS[0]}
set -e
[ "$qemuStatus" -eq 124 ] && fail "the VM did not finish within $limit s"
status=$(sed -n 's/^TAVRIN_VM_STATUS=\([0-9]*\)$/\1/p' "$console" | tail -n 1)
[ -n "$status" ] || fail "the VM ended without reporting a status (qemu exit $qemuStatus)"
exit "$status"
