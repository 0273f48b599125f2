#!/usr/bin/env bash
# Whole runs of tavrin against tavrin-sim on vcan0 of a VM with a real Linux CAN stack.
#
#   can_scenarios.sh SCENARIO TAVRIN TAVRIN_SIM WORKDIR
#
# SCENARIO is flash-16k, not-detected, silent-after-write or open-failure (the open checks
# of the SocketCAN backend: missing interfaces, not CAN, no permission, bit rate set on a
# down controller and refused on one that runs at another rate). The guest part
# only runs the programs and keeps their output in WORKDIR; the checks run here afterwards,
# and on a failure every file of WORKDIR that tells what happened is printed.
# Exit status: 0 passed, 1 failed, 77 skipped (no qemu, kernel or busybox on this machine).
set -euo pipefail

[ $# -eq 4 ] || {
  echo "usage: can_scenarios.sh SCENARIO TAVRIN TAVRIN_SIM WORKDIR" >&2
  exit 2
}
scenario=$1
tavrin=$(realpath "$2")
sim=$(realpath "$3")
work=$4
here=$(dirname "$(realpath "$0")")

for tool in candump slcand script setpriv; do
  command -v "$tool" >/dev/null || {
    echo "SKIPPED: $tool not found (apt-get install can-utils util-linux)"
    exit 77
  }
done

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
contains() { grep -qF -- "$2" "$1"; }

# The guest part: a shell script run in WORKDIR inside the VM. Helpers first. It needs
# can-utils, util-linux (script, setpriv) and busybox-static (for `busybox ip`: iproute2 is
# not required) on the host, whose root the guest runs in.
cat >"$work/guest.sh" <<EOF
set -u
tavrin=$tavrin
sim=$sim
EOF
cat >>"$work/guest.sh" <<'EOF'
# Starts tavrin-sim in the background with the given arguments and waits until it serves.
start_sim() {
  "$sim" "$@" >sim.log 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do
    grep -q "ready on" sim.log && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "tavrin-sim did not start:"
  cat sim.log
  return 1
}
# Waits for tavrin-sim to end by itself (it was given a limit) and keeps its status.
wait_sim() {
  wait "$sim_pid"
  echo $? >sim.status
}
run_tavrin() {  # run_tavrin INTERFACE ARGS...: console in tavrin.out, status in tavrin.status
  local interface=$1
  shift
  # A stalled exchange must fail the test, not hang it until CTest's own limit.
  TAVRIN_CAN_INTERFACE=$interface timeout 150 "$tavrin" "$@" </dev/null >tavrin.out 2>>tavrin.err
  echo $? >tavrin.status
  cut -d ' ' -f 1 /proc/uptime >tavrin.end  # same clock as the frame log's time stamps
}
EOF

case "$scenario" in
  flash-16k)
    head -c 16384 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
candump -L vcan0 >candump.log &
candump_pid=$!
sleep 0.5
start_sim -i vcan0 -o flash.bin --exit-after-start 300 --timeout 120 || exit 1
run_tavrin vcan0 250 image.bin 32 128 log
wait_sim
sleep 0.2
kill -INT "$candump_pid"
wait "$candump_pid"
exit 0
EOF
    ;;
  not-detected)
    head -c 4096 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
start_sim -i vcan0 no-claim --timeout 5 || exit 1
run_tavrin vcan0 250 image.bin 32 128
wait_sim
exit 0
EOF
    ;;
  silent-after-write)
    head -c 4096 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
start_sim -i vcan0 silent-after=write --timeout 40 || exit 1
run_tavrin vcan0 250 image.bin 32 128 log
kill -TERM "$sim_pid"
wait_sim
exit 0
EOF
    ;;
  open-failure)
    head -c 4096 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
run_tavrin can7 250 image.bin 32 128
mv tavrin.out missing-can.out
run_tavrin vcan7 250 image.bin 32 128
mv tavrin.out missing-vcan.out
run_tavrin lo 250 image.bin 32 128
mv tavrin.out not-can.out
# A vcan that is down: a user without CAP_NET_ADMIN is told how to start it; root starts it.
busybox ip link add dev vcan1 type vcan
chmod 755 . && chmod 644 image.bin
TAVRIN_CAN_INTERFACE=vcan1 setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$tavrin" 250 image.bin 32 128 </dev/null >not-permitted.out 2>&1
run_tavrin vcan1 250 image.bin 32 128
mv tavrin.out started-by-root.out
busybox ip link show vcan1 >vcan1-after.txt
# A controller with a bit rate: slcan on a pseudo-terminal that script(1) holds open. Down,
# it is set to the rate asked for and started; up, another rate is refused.
script -qfc 'slcand -F $(tty) slcan0' /dev/null >slcand.log 2>&1 &
for _ in $(seq 1 50); do busybox ip link show slcan0 >/dev/null 2>&1 && break; sleep 0.1; done
run_tavrin slcan0 250 image.bin 32 128
mv tavrin.out slcan-configured.out
busybox ip link show slcan0 >slcan-after.txt
run_tavrin slcan0 500 image.bin 32 128
mv tavrin.out slcan-mismatch.out
busybox ip link set slcan0 down
TAVRIN_CAN_INTERFACE=slcan0 setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$tavrin" 1000 image.bin 32 128 </dev/null >slcan-not-permitted.out 2>&1
exit 0
EOF
    ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac

set +e
TAVRIN_VM_TIMEOUT=240 bash "$here/run_in_vm.sh" "$work" "$work/guest.sh" >"$work/vm-console.log" 2>&1
vmStatus=$?
set -e
if [ "$vmStatus" -eq 77 ]; then
  grep -h "SKIPPED" "$work/vm-console.log" || echo "SKIPPED: no VM"
  exit 77
fi
check "the VM ran the scenario (status $vmStatus)" test "$vmStatus" -eq 0

rule=$(printf '=%.0s' $(seq 1 89))

# Frame log line "S.MMM.UUU IDh LEN B0 B1 ..." and candump -L line "(T) vcan0 ID#DATA" both
# reduced to "ID#DATA" with as many data bytes as the length says.
frames_of_log() {
  awk '{ id = $2; sub(/h$/, "", id); n = $3 + 0; d = "";
         if ($4 == "Remote") d = "R"; else for (i = 0; i < n; i++) d = d $(4 + i);
         print id "#" d }' "$1"
}
frames_of_candump() { awk '{ print $3 }' "$1"; }
# True when every line of file 1 appears in file 2 in the same order.
is_subsequence() {
  awk 'NR == FNR { want[++n] = $0; next }
       k < n && $0 == want[k + 1] { k++ }
       END { if (k < n) { printf "first missing frame (#%d): %s\n", k + 1, want[k + 1]; exit 1 } }' \
    "$1" "$2"
}

case "$scenario" in
  flash-16k)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "tavrin-sim saw no violation" contains "$work/sim.log" "tavrin-sim: no violations"
    check "tavrin-sim ended cleanly" test "$(cat "$work/sim.status" 2>/dev/null)" = 0
    check "the device was started" contains "$work/sim.log" "tavrin-sim: device started"
    # The image plus what the tool pads it with: to a multiple of four, four bytes at least.
    check "flash holds the image byte for byte" cmp -n 16384 "$work/image.bin" "$work/flash.bin"
    check "flash holds 16388 bytes" test "$(stat -c %s "$work/flash.bin" 2>/dev/null)" = 16388
    check "the padding is erased flash" \
      test "$(tail -c 4 "$work/flash.bin" | od -An -tx1 | tr -d ' \n')" = ffffffff
    frames_of_log "$work/boot_log.txt" >"$work/log.frames"
    frames_of_candump "$work/candump.log" >"$work/candump.frames"
    check "boot_log.txt has the whole exchange ($(wc -l <"$work/log.frames") frames)" \
      test "$(wc -l <"$work/log.frames")" -gt 2400
    check "the capture holds every logged frame in order" \
      is_subsequence "$work/log.frames" "$work/candump.frames"
    ;;
  not-detected)
    check "not-detected message" grep -qx "Programing failed: Unit with address 32 not detected" \
      "$work/tavrin.out"
    check "no programming started" bash -c "! grep -q 'Starting programming' '$work/tavrin.out'"
    check "tavrin-sim saw no violation" contains "$work/sim.log" "tavrin-sim: no violations"
    ;;
  silent-after-write)
    check "timeout message" grep -qx "Programing failed: Communication timeout" "$work/tavrin.out"
    last=$(tail -n 1 "$work/boot_log.txt")
    echo "last frame: $last; tavrin ended at $(cat "$work/tavrin.end") s"
    # The last frame the tool sent is the Write request (DM14, PDU format D9h).
    check "the last frame logged is the DM14 Write" \
      bash -c "[[ '$(awk '{ print $2 }' <<<"$last")' == 18D9????h ]]"
    waited=$(awk -v end="$(cat "$work/tavrin.end")" '{ split($1, t, "."); s = t[1] + t[2] / 1000 + t[3] / 1000000 }
                END { printf "%.2f", end - s }' "$work/boot_log.txt")
    echo "waited ${waited} s after the Write"
    check "the timeout came after about 10 s (${waited} s)" \
      awk -v w="$waited" 'BEGIN { exit !(w >= 9.99 && w <= 12.5) }'
    ;;
  open-failure)
    expect_box() {  # expect_box FILE TEXT: the framed error box of a failed open, exactly
      local expected actual
      expected=$(printf '%s\n' "Can not initialize CAN adapter. Please check the defines in the code." \
        "$rule" "$2" "$rule" "" "Closing...")
      actual=$(head -n 6 "$1")
      [ "$expected" = "$actual" ] || { diff <(echo "$expected") <(echo "$actual"); return 1; }
    }
    check "missing can7" expect_box "$work/missing-can.out" \
      "CAN interface can7 does not exist. Connect the adapter, list the CAN interfaces with: ip link show type can, and set TAVRIN_CAN_INTERFACE to one of them (a virtual one: ip link add dev vcan0 type vcan)"
    check "missing vcan7" expect_box "$work/missing-vcan.out" \
      "CAN interface vcan7 does not exist. Create it with: ip link add dev vcan7 type vcan && ip link set vcan7 up"
    check "lo is no CAN interface" expect_box "$work/not-can.out" \
      "lo is not a CAN interface. List the CAN interfaces with: ip link show type can, and set TAVRIN_CAN_INTERFACE to one of them"
    check "down vcan1, no permission" expect_box "$work/not-permitted.out" \
      "vcan1 is down and this user may not start it (needs root or CAP_NET_ADMIN). As root run: ip link set vcan1 up"
    check "down vcan1 started by root" contains "$work/started-by-root.out" \
      "CAN adapter successfully initialized."
    check "vcan1 is up afterwards" contains "$work/vcan1-after.txt" ",UP"
    check "slcan0 down: set to 250 kbit/s and started" contains "$work/slcan-configured.out" \
      "CAN adapter successfully initialized."
    check "slcan0 is up afterwards" contains "$work/slcan-after.txt" ",UP"
    # The first run left it at 250000 bit/s: this text is the proof.
    check "slcan0 up at another rate" expect_box "$work/slcan-mismatch.out" \
      "slcan0 runs at 250000 bit/s, not at the 500 kbit/s asked for. Set it with: ip link set slcan0 down && ip link set slcan0 type can bitrate 500000 && ip link set slcan0 up"
    check "slcan0 down, no permission" expect_box "$work/slcan-not-permitted.out" \
      "slcan0 is down and this user may not configure it (needs root or CAP_NET_ADMIN). As root run: ip link set slcan0 type can bitrate 1000000 && ip link set slcan0 up"
    check "nothing on stderr" test ! -s "$work/tavrin.err"
    ;;
esac

if [ "$failures" -ne 0 ]; then
  for f in vm-console.log tavrin.out tavrin.err sim.log slcand.log; do
    [ -f "$work/$f" ] && {
      echo "----- $f"
      tail -n 40 "$work/$f"
    }
  done
  echo "$failures check(s) failed; everything is in $work"
  exit 1
fi
echo "scenario $scenario passed"
