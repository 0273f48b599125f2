#!/usr/bin/env bash
# Whole runs of tavrin against tavrin-sim, or against j1939_device, on vcan0 of a VM with a
# real Linux CAN stack.
#
#   can_scenarios.sh SCENARIO TAVRIN TAVRIN_SIM WORKDIR [J1939_DEVICE]
#
# SCENARIO is flash-16k, not-detected, silent-after-write or open-failure (the open checks
# of the SocketCAN backend: missing interfaces, not CAN, no permission, bit rate set on a
# down controller and refused on one that runs at another rate), or kernel-j1939-16000,
# kernel-j1939-65540 or kernel-j1939-65536: an image of that many bytes flashed into
# J1939_DEVICE, whose DM16 data the kernel's own J1939 transport receives (the kernel alone
# sends the CTS, acks and aborts); the images end in a long block, in a short one and on a
# block boundary (kernel-j1939-N takes any N from 1024 to 500000, and kernel-j1939-N-fast
# flashes it with --fast: each granted window back to back; kernel-j1939-N-verify reads it
# back with --verify, the kernel sending each Read's DM16 to the tool's receiver). Each keeps
# a run record, so the tool asks the device which unit it is: the kernel broadcasts the
# Component Identification (BAM) and sends the Software and ECU Identification to the tool's
# receiver (RTS/CTS), and once more the Software Identification after the start.
# kernel-sparse-hex flashes a HEX
# file made by srec_cat with data in two places, neither at the area's start, into the same
# device: only those ranges are written, each from its own address. kernel-single-frames
# flashes 1030 bytes into J1939_DEVICE allowing 2 bytes per Write: each DM16 goes in one
# frame, which the kernel hands over as it is, with no transport session. slcan-queue-full is a --fast
# flash through slcan0, a real CAN driver whose transmit queue holds one frame, bridged by
# slcanpty to vcan0 where tavrin-sim serves the device: the tool must wait out the full
# queue (ENOBUFS) and still put every frame on the bus once, in order. The guest part
# only runs the programs and keeps their output in WORKDIR; two-devices flashes two
# tavrin-sim devices (0x20, 0x21) on vcan0 at once, one tavrin process each with its own tool
# address, frame log, candump log and run record, as a production line would; the checks run here afterwards,
# and on a failure every file of WORKDIR that tells what happened is printed.
# kernel-plan-three-devices flashes three J1939_DEVICE instances (0x20, 0x21, 0x22, each with
# its own serial number and image of 8 to 12 kB) in one run of tavrin --plan=FILE --fast, the
# second with verify = true in the plan: the kernel's transport receives three devices' DM16
# side by side, and sends the second's read-back to the tool.
# Exit status: 0 passed, 1 failed, 77 skipped (no qemu, kernel or busybox on this machine, or
# for the kernel-j1939 scenarios a kernel without CAN_J1939).
set -euo pipefail

usage() {
  echo "usage: can_scenarios.sh SCENARIO TAVRIN TAVRIN_SIM WORKDIR [J1939_DEVICE]" >&2
  exit 2
}
[ $# -eq 4 ] || [ $# -eq 5 ] || usage
scenario=$1
tavrin=$(realpath "$2")
sim=$(realpath "$3")
work=$4
device=""
[ $# -eq 5 ] && device=$(realpath "$5")
here=$(dirname "$(realpath "$0")")
fast=""
verify=""
case "$scenario" in
  kernel-j1939-*)
    size=${scenario#kernel-j1939-}
    if [[ $size == *-verify ]]; then
      verify=--verify
      size=${size%-verify}
    fi
    if [[ $size == *-fast ]]; then
      fast=--fast
      size=${size%-fast}
    fi
    if ! [[ $size =~ ^[1-9][0-9]*$ ]] || [ "$size" -lt 1024 ] || [ "$size" -gt 500000 ]; then
      echo "unknown scenario $scenario" >&2
      exit 2
    fi
    [ -n "$device" ] || usage
    ;;
  kernel-single-frames | kernel-plan-three-devices)
    [ -n "$device" ] || usage
    ;;
  kernel-sparse-hex)
    [ -n "$device" ] || usage
    command -v srec_cat >/dev/null || {
      echo "SKIPPED: srec_cat not found (apt-get install srecord)"
      exit 77
    }
    ;;
esac

for tool in candump slcand slcanpty script setpriv chrt stdbuf; do
  command -v "$tool" >/dev/null || {
    echo "SKIPPED: $tool not found (apt-get install can-utils util-linux coreutils)"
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
device=$device
fast=$fast
verify=$verify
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
# Starts j1939_device in the background with the given arguments and waits until it is bound.
start_device() {
  "$device" "$@" >device.log 2>&1 &
  device_pid=$!
  for _ in $(seq 1 100); do
    grep -q "ready on" device.log && return 0
    kill -0 "$device_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "j1939_device did not start:"
  cat device.log
  grep -q "no CAN_J1939 socket" device.log && touch no-j1939
  return 1
}
# Gives j1939_device SECONDS to end by itself (it does right after the start), then stops it.
stop_device() {
  for _ in $(seq 1 $(($1 * 10))); do
    kill -0 "$device_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$device_pid" 2>/dev/null && touch device.stopped && kill -TERM "$device_pid"
  wait "$device_pid"
  echo $? >device.status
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
timeout 200 candump -L vcan0 >candump.log &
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
# The kernel's CAN interfaces as --list-interfaces finds them.
"$tavrin" --list-interfaces </dev/null >interfaces.out 2>&1
echo $? >interfaces.status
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
  kernel-j1939-*)
    head -c "$size" /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
# A large receive buffer: the kernel sends a Read's 255 packets back to back, faster than
# candump is scheduled on vcan.
timeout 200 candump -r 4194304 -L vcan0 >candump.log &
candump_pid=$!
sleep 0.5
start_device -i vcan0 -a 0x20 -o flash.bin -t 170 || exit 1
run_tavrin vcan0 ${fast:+"$fast"} ${verify:+"$verify"} --record=run.jsonl 250 image.bin 32 128 log
stop_device 2
sleep 0.2
kill -INT "$candump_pid"
wait "$candump_pid"
dmesg >dmesg.log 2>&1
exit 0
EOF
    ;;
  kernel-single-frames)
    head -c 1030 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
timeout 200 candump -L vcan0 >candump.log &
candump_pid=$!
sleep 0.5
start_device -i vcan0 -a 0x20 -l 2 -o flash.bin -t 170 || exit 1
run_tavrin vcan0 250 image.bin 32 128 log
stop_device 2
sleep 0.2
kill -INT "$candump_pid"
wait "$candump_pid"
exit 0
EOF
    ;;
  kernel-sparse-hex)
    head -c 2000 /dev/urandom >"$work/a.bin"
    head -c 5001 /dev/urandom >"$work/b.bin"
    srec_cat "$work/a.bin" -binary -offset 0x08012000 "$work/b.bin" -binary -offset 0x08030000 \
      -o "$work/image.hex" -intel
    cat >>"$work/guest.sh" <<'EOF'
start_device -i vcan0 -a 0x20 -o flash.bin -t 170 || exit 1
run_tavrin vcan0 250 image.hex 32 128 log
stop_device 2
exit 0
EOF
    ;;
  slcan-queue-full)
    head -c 20001 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
# slcanpty plays the serial adapter: it makes a pseudo-terminal, speaks slcan on it and
# bridges it to vcan0. slcand puts the slcan line discipline on the terminal's other end,
# which makes slcan0. Both are stopped below; their limit is a backstop. slcanpty prints
# every line it takes: only the name of its terminal is kept. A real adapter's serial line
# and bus are slower than the host that feeds them, a pseudo-terminal is not: at idle
# priority the bridge gets the processor only when the tool leaves it, as a slow line would.
timeout 100 chrt -i 0 stdbuf -oL slcanpty /dev/ptmx vcan0 </dev/null 2>slcanpty.log \
  > >(sed -un 's/^open: .* slave pseudo-terminal is //p' >slcanpty.pts) &
slcanpty_pid=$!
pts=""
for _ in $(seq 1 50); do
  pts=$(cat slcanpty.pts 2>/dev/null)
  [ -n "$pts" ] && break
  sleep 0.1
done
[ -n "$pts" ] || { echo "slcanpty made no pseudo-terminal:"; cat slcanpty.log; exit 1; }
timeout 100 slcand -F "$pts" slcan0 </dev/null >slcand.log 2>&1 &
slcand_pid=$!
for _ in $(seq 1 50); do busybox ip link show slcan0 >/dev/null 2>&1 && break; sleep 0.1; done
# The driver takes one frame and stops its queue until the terminal has taken the text;
# the queue in front of it holds one more. Left down: the tool sets the bit rate and starts
# slcan0, and the driver then opens the adapter (C, S5, O), which opens slcanpty's bridge.
busybox ip link set slcan0 qlen 1
busybox ip link show slcan0 >slcan-before.txt 2>&1
timeout 200 candump -L vcan0 >candump.log &
candump_pid=$!
sleep 0.5
start_sim -i vcan0 -o flash.bin --exit-after-start 300 --timeout 100 packet-gap=0 \
  reclaim-after-start || exit 1
run_tavrin slcan0 --fast --record=run.jsonl 250 image.bin 32 128 log
wait_sim
sleep 0.2
kill -INT "$candump_pid"
wait "$candump_pid"
cat /sys/class/net/slcan0/statistics/tx_packets >slcan-tx-packets 2>&1
busybox ip link show slcan0 >slcan-after.txt 2>&1
# The queue's own count of the frames it refused, where iproute2 is installed.
command -v tc >/dev/null && tc -s qdisc show dev slcan0 >qdisc.txt 2>&1
kill -TERM "$slcand_pid"
wait "$slcand_pid"
kill -TERM "$slcanpty_pid"
wait "$slcanpty_pid"
exit 0
EOF
    ;;
  two-devices)
    head -c 12000 /dev/urandom >"$work/image.bin"
    cat >>"$work/guest.sh" <<'EOF'
# Two devices on one bus, one tavrin process each: its own tool address, frame log, candump
# log and run record. The station script of the README, two at once. Four processes share the
# guest's one emulated CPU: while one runs, the kernel's receive stamps of another's packets
# bunch up, so the packet pacing is judged by the one-device scenarios, not here.
# Each device claims again once started, so the tool asks its new software at once.
"$sim" -i vcan0 -a 0x20 -o flash-20.bin --exit-after-start 300 --timeout 100 packet-gap=0 \
  reclaim-after-start >sim-20.log 2>&1 &
sim20=$!
"$sim" -i vcan0 -a 0x21 -o flash-21.bin --exit-after-start 300 --timeout 100 packet-gap=0 \
  reclaim-after-start >sim-21.log 2>&1 &
sim21=$!
for _ in $(seq 1 100); do
  grep -q "ready on" sim-20.log && grep -q "ready on" sim-21.log && break
  sleep 0.1
done
flash() {  # flash TARGET TOOL: one station run
  timeout 150 "$tavrin" --interface=vcan0 --log="boot-$1.txt" --candump="can-$1.log" \
    --record="record-$1.jsonl" 250 image.bin "$1" "$2" </dev/null >"tavrin-$1.out" 2>"tavrin-$1.err"
  echo $? >"tavrin-$1.status"
}
flash 32 128 &
first=$!
flash 33 129 &
second=$!
wait "$first" "$second"
wait "$sim20"
echo $? >sim-20.status
wait "$sim21"
echo $? >sim-21.status
exit 0
EOF
    ;;
  kernel-plan-three-devices)
    # One image ends on a word, one in a short block padded to the next word, one in a short
    # block of whole words; the second is read back.
    head -c 8192 /dev/urandom >"$work/image-20.bin"
    head -c 10001 /dev/urandom >"$work/image-21.bin"
    head -c 12000 /dev/urandom >"$work/image-22.bin"
    cat >"$work/plan.toml" <<'PLAN'
# Three kernel devices on vcan0, one run.
[[device]]
address = 32
image = "image-20.bin"

[[device]]
address = 33
image = "image-21.bin"
verify = true

[[device]]
address = 34
image = "image-22.bin"
PLAN
    cat >>"$work/guest.sh" <<'EOF'
began=$(cut -d ' ' -f 1 /proc/uptime)
pids=""
for a in 20 21 22; do
  "$device" -i vcan0 -a "0x$a" -s "SN-VM-00$a" -o "flash-$a.bin" -t 170 >"device-$a.log" 2>&1 &
  pids="$pids $!"
done
for a in 20 21 22; do
  for _ in $(seq 1 100); do
    grep -q "ready on" "device-$a.log" && break
    grep -q "no CAN_J1939 socket" "device-$a.log" && { touch no-j1939; exit 1; }
    sleep 0.1
  done
done
run_tavrin vcan0 --plan=plan.toml --fast --record=run.jsonl --candump=can.log 250 128 log
# Each device ends by itself shortly after its start; one still there is stopped.
set -- $pids
for a in 20 21 22; do
  pid=$1
  shift
  for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && touch "device-$a.stopped" && kill -TERM "$pid"
  wait "$pid"
  echo $? >"device-$a.status"
done
ended=$(cut -d ' ' -f 1 /proc/uptime)
awk -v b="$began" -v e="$ended" 'BEGIN { printf "%.1f\n", e - b }' >case.seconds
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
if [ -e "$work/no-j1939" ]; then
  echo "SKIPPED: the VM's kernel has no CAN_J1939 (module can-j1939)"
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
# True when each sender's frames in file 1 (ID#DATA lines) appear in file 2 in the order it
# sent them. The frame log puts a frame received while the tool wrote a burst of its own (the
# identification Requests, back to back) after that burst; the bus may carry it between them.
is_subsequence_per_sender() {
  local sender
  for sender in $(sed -nE 's/^[0-9A-F]{6}([0-9A-F]{2})#.*/\1/p' "$1" | sort -u); do
    is_subsequence <(grep -E "^[0-9A-F]{6}$sender#" "$1") <(grep -E "^[0-9A-F]{6}$sender#" "$2") ||
      { echo "(frames from 0x$sender)"; return 1; }
  done
}
# True when every line of file 1 appears in file 2 in the same order.
is_subsequence() {
  awk 'NR == FNR { want[++n] = $0; next }
       k < n && $0 == want[k + 1] { k++ }
       END { if (k < n) { printf "first missing frame (#%d): %s\n", k + 1, want[k + 1]; exit 1 } }' \
    "$1" "$2"
}

# What the kernel's transport did, from a candump -L capture (TOOL and DEVICE addresses in
# hex): the RTS, the CTS with the packets each granted, the end-of-message acks, and how long
# the kernel took to answer and the device to follow an ack with its DM15.
transport_summary() {
  awk -v tool="$2" -v dev="$3" '
    function hex(s,   i, v) {
      v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
      return v
    }
    function ms(x) { return sprintf("%.1f", x * 1000) }
    { t = substr($1, 2, length($1) - 2) + 0; split($3, f, "#"); id = f[1]; d = f[2]; c = substr(d, 1, 2) }
    id == "1CEC" dev tool && c == "10" { rts++; rtsAt = t; awaitCts = 1 }
    id == "1CEB" dev tool { lastData = t }
    id == "1CEC" tool dev && c == "11" {
      cts++; grant[hex(substr(d, 3, 2))]++
      if (awaitCts) { answered++; x = t - rtsAt; sumCts += x; if (x > maxCts) maxCts = x; awaitCts = 0 }
    }
    id == "1CEC" tool dev && c == "13" {
      acks++; x = t - lastData; sumAck += x; if (x > maxAck) maxAck = x; ackAt = t; awaitDm15 = 1
    }
    id == "18D8" tool dev && awaitDm15 {
      dm15++; x = t - ackAt; sumDm15 += x; if (x > maxDm15) maxDm15 = x; awaitDm15 = 0
    }
    END {
      g = ""
      for (n in grant) g = g " " n " packets x" grant[n]
      printf "kernel transport: %d RTS, %d CTS (granting%s), %d end-of-message acks\n", rts, cts, g, acks
      if (answered) printf "kernel transport: RTS to CTS mean %s ms, max %s ms\n", ms(sumCts / answered), ms(maxCts)
      if (acks) printf "kernel transport: last TP.DT to ack mean %s ms, max %s ms\n", ms(sumAck / acks), ms(maxAck)
      if (dm15) printf "device: ack to DM15 mean %s ms, max %s ms\n", ms(sumDm15 / dm15), ms(maxDm15)
    }' "$1"
}

# The tool's one line on standard error after a success (FILE, the bytes acknowledged, the
# bytes to send; both with the padding to whole words): "Wrote N bytes in S s, R kB/s." (how
# often the transmit queue was full is in the run record).
# Standard error without the memory map each loaded image shows before the adapter opens,
# without the progress lines a log that is no terminal gets, and without the lines of what the
# device said it is (with --record).
account_of() {
  grep -Ev '^(Image .*, SHA-256 [0-9a-f]{64}|  0x[0-9A-F]{8} to 0x[0-9A-F]{8}  [0-9]+ bytes|Progress: .*|Device: .*|Software (before|after): .*)$' "$1"
}
# The memory map of a raw image of BYTES bytes, once per run that loaded it.
memory_map_ok() {
  grep -Eq "^Image .* \(raw\): $2 bytes to send in 1 range, SHA-256 [0-9a-f]{64}$" "$1" &&
    grep -Eqx "  0x08010000 to 0x[0-9A-F]{8}  $2 bytes" "$1"
}
# A --verify run adds its line after the summary.
summary_ok() {
  [ "$(account_of "$1" | grep -v '^Verified: ' | wc -l)" -eq 1 ] &&
    account_of "$1" | grep -Eqx "Wrote $2 bytes in [0-9]+\.[0-9] s, [0-9]+\.[0-9] kB/s\." &&
    memory_map_ok "$1" "$3"
}
# A run record's field (FILE, name): the number after "name":.
record_number() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" "$1" | head -n 1; }
queue_full_count() { record_number "$1" transmit_queue_full; }
# The gaps between the TP.DT packets of one window (no TP.CM between them) in a candump -L
# capture (TOOL and DEVICE addresses in hex): "GAPS UNDER_1_MS UNDER_5_MS LONGEST_MS".
packet_gaps() {
  awk -v data="1CEB$3$2" '
    { t = substr($1, 2, length($1) - 2) + 0; split($3, f, "#") }
    f[1] == data {
      if (last) { n++; g = t - last; if (g < 0.001) a++; if (g < 0.005) b++; if (g > m) m = g }
      last = t
      next
    }
    f[1] ~ /^1CEC/ { last = 0 }
    END { printf "%d %d %d %.1f\n", n, a, b, m * 1000 }' "$1"
}
# The erased-flash check of the bytes past the image (FILE holding them, image size).
padding_of() { tail -c +$(($2 + 1)) "$1" 2>/dev/null | od -An -v -tx1 | tr -d ' \n'; }

case "$scenario" in
  flash-16k)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "tavrin-sim saw no violation" contains "$work/sim.log" "tavrin-sim: no violations"
    check "tavrin-sim ended cleanly" test "$(cat "$work/sim.status" 2>/dev/null)" = 0
    check "the device was started" contains "$work/sim.log" "tavrin-sim: device started"
    # The image and nothing more: a size already a multiple of four is not padded.
    check "flash holds the image byte for byte" cmp -n 16384 "$work/image.bin" "$work/flash.bin"
    check "flash holds 16384 bytes" test "$(stat -c %s "$work/flash.bin" 2>/dev/null)" = 16384
    frames_of_log "$work/boot_log.txt" >"$work/log.frames"
    frames_of_candump "$work/candump.log" >"$work/candump.frames"
    check "boot_log.txt has the whole exchange ($(wc -l <"$work/log.frames") frames)" \
      test "$(wc -l <"$work/log.frames")" -gt 2400
    check "the capture holds every logged frame in order" \
      is_subsequence "$work/log.frames" "$work/candump.frames"
    ;;
  kernel-j1939-*)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "the device was started" contains "$work/device.log" "j1939_device: started"
    check "the device saw no violation" contains "$work/device.log" "j1939_device: no violations"
    check "the device ended by itself after the start" \
      test ! -e "$work/device.stopped" -a "$(cat "$work/device.status" 2>/dev/null)" = 0
    # The tool pads the image with erased bytes to the next multiple of four, if it is not one.
    held=$(stat -c %s "$work/flash.bin" 2>/dev/null || echo 0)
    padded=$(((size + 3) / 4 * 4))
    check "flash holds the image byte for byte" cmp -n "$size" "$work/image.bin" "$work/flash.bin"
    check "flash holds $held bytes: the image padded to $padded" test "$held" -eq "$padded"
    padding=$(padding_of "$work/flash.bin" "$size")
    check "the padding (${padding:-none}) is erased flash" test -z "${padding//f/}"
    echo "tavrin: $(head -c 300 "$work/tavrin.err")"
    check "the summary line on stderr" summary_ok "$work/tavrin.err" "$padded" "$padded"
    check "every byte the flash holds was written, once" \
      grep -q "j1939_device: $held bytes received .* flash holds $held bytes" "$work/device.log"
    check "every Write had its DM16 through a transfer the kernel took up" \
      grep -Eq " in ([1-9][0-9]*) DM16 messages for \1 Writes; \1 transfers " "$work/device.log"
    frames_of_log "$work/boot_log.txt" >"$work/log.frames" 2>/dev/null || true
    frames_of_candump "$work/candump.log" >"$work/candump.frames" 2>/dev/null || true
    # A connection abort is a TP.CM with control byte FF, from the kernel or from the tool.
    check "no transport abort in boot_log.txt" \
      bash -c "! grep -E '^1CEC(8020|2080)#FF' '$work/log.frames'"
    check "no transport abort on the bus" \
      bash -c "! grep -E '^1CEC(8020|2080)#FF' '$work/candump.frames'"
    rts=$(grep -c '^1CEC2080#10' "$work/candump.frames" || true)
    acks=$(grep -c '^1CEC8020#13' "$work/candump.frames" || true)
    # Which unit: the kernel's broadcast and its two transfers to the tool (a third after the
    # start), each granted and acknowledged by the tool, as the record and standard error say.
    record="$work/run.jsonl"
    check "the kernel broadcast the Component Identification" \
      grep -Eq '^..ECFF20#20[0-9A-F]{8}EBFE00$' "$work/candump.frames"
    check "the tool granted and acknowledged the kernel's Software Identification twice" \
      test "$(grep -Ec '^1CEC2080#11[0-9A-F]{8}DAFE00$' "$work/candump.frames")" -eq 2 -a \
      "$(grep -Ec '^1CEC2080#13[0-9A-F]{8}DAFE00$' "$work/candump.frames")" -eq 2
    check "the tool granted and acknowledged the kernel's ECU Identification" \
      test "$(grep -Ec '^1CEC2080#13[0-9A-F]{8}C5FD00$' "$work/candump.frames")" -eq 1
    check "the device answered 4 identification Requests, 1 after the start" \
      contains "$work/device.log" "j1939_device: 4 identification answers sent, 1 after the start"
    check "standard error names the unit" grep -qxF 'Device: make "J1939DEV", model "BL-VM", serial number "SN-VM-0001", unit number "1"; ECU part number "PN-VM", serial number "SN-VM-0001", location "vm", type "bootloader", manufacturer "Tavrin", hardware ID "HW-VM"' "$work/tavrin.err"
    check "standard error names the software before and after" bash -c \
      "grep -qxF 'Software before: \"VMAPP-1.0\"' '$work/tavrin.err' &&
       grep -qxF 'Software after: \"VMAPP-2.0\"' '$work/tavrin.err'"
    check "the record holds the serial number and the software before and after" bash -c \
      "grep -qF '\"serial_number\":\"SN-VM-0001\",\"unit_number\":\"1\"' '$record' &&
       grep -qF '\"software_before\":[\"VMAPP-1.0\"],\"software_after\":[\"VMAPP-2.0\"]' '$record'"
    check "the kernel acknowledged every block ($acks acks for $rts RTS)" \
      test "$rts" -gt 0 -a "$acks" -eq "$rts"
    check "the capture holds all $(wc -l <"$work/log.frames") logged frames, each sender's in order" \
      is_subsequence_per_sender "$work/log.frames" "$work/candump.frames"
    transport_summary "$work/candump.log" 80 20 2>/dev/null || true
    grep -i "j1939" "$work/dmesg.log" 2>/dev/null | sed 's/^/kernel log: /' || true
    read -r gaps quick paced longest < <(packet_gaps "$work/candump.log" 80 20)
    echo "packets: $gaps gaps inside a window, $quick under 1 ms, $paced under 5 ms, longest $longest ms"
    if [ -n "$verify" ]; then
      # The read-back: the kernel sends each Read's DM16 to the tool, which receives it (the
      # DM16's transfers only: the identification answers come the same way).
      reads=$(((padded + 1783) / 1784))
      # (The kernel sends at its socket's priority, the tool at 7: any priority counts.)
      devrts=$(grep -Ec '^..EC8020#10[0-9A-F]{8}00D700$' "$work/candump.frames" || true)
      cts=$(grep -Ec '^..EC2080#11[0-9A-F]{8}00D700$' "$work/candump.frames" || true)
      eoms=$(grep -Ec '^..EC2080#13[0-9A-F]{8}00D700$' "$work/candump.frames" || true)
      check "verified: the summary says so" \
        grep -Eq "^Verified: the $padded bytes read back from the device equal the image" \
        "$work/tavrin.err"
      check "the kernel's RTS for each of the $reads Reads ($devrts), the tool's CTS ($cts)" \
        test "$devrts" -eq "$reads" -a "$cts" -ge "$devrts"
      check "the tool acknowledged each Read's DM16 ($eoms end-of-message acks)" \
        test "$eoms" -eq "$devrts"
      check "the kernel reported each DM16 taken" \
        grep -q "j1939_device: $reads Reads served, $padded bytes; $reads DM16 taken by the tool" \
        "$work/device.log"
    fi
    if [ -n "$fast" ]; then
      # Paced, no two packets of a window come closer than 5 ms; back to back, most do.
      check "--fast: the packets of a window went back to back ($paced of $gaps gaps under 5 ms)" \
        test "$gaps" -gt 0 -a $((paced * 2)) -gt "$gaps"
    fi
    ;;
  kernel-single-frames)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "the device was started" contains "$work/device.log" "j1939_device: started"
    check "the device saw no violation" contains "$work/device.log" "j1939_device: no violations"
    check "flash holds the image byte for byte" cmp -n 1030 "$work/image.bin" "$work/flash.bin"
    check "flash holds 1032 bytes: the image padded to whole words" \
      test "$(stat -c %s "$work/flash.bin" 2>/dev/null)" = 1032
    check "516 Writes of 2 bytes, each DM16 in one frame, no transfer for the kernel" \
      contains "$work/device.log" \
      "j1939_device: 1032 bytes received in 516 DM16 messages for 516 Writes; 0 transfers"
    check "the device counted 516 DM16 in one frame" \
      contains "$work/device.log" "j1939_device: 516 DM16 messages came in one frame"
    frames_of_candump "$work/candump.log" >"$work/candump.frames" 2>/dev/null || true
    check "the tool sent no TP.CM or TP.DT" bash -c "! grep -E '^1CE[BC]2080#' '$work/candump.frames'"
    check "516 DM16 frames on the bus" \
      test "$(grep -c '^1CD72080#' "$work/candump.frames" || true)" -eq 516
    check "the summary line on stderr" summary_ok "$work/tavrin.err" 1032 1032
    ;;
  kernel-sparse-hex)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "the device was started" contains "$work/device.log" "j1939_device: started"
    check "the device saw no violation" contains "$work/device.log" "j1939_device: no violations"
    echo "tavrin: $(head -c 400 "$work/tavrin.err")"
    check "the memory map names the first range" \
      grep -qxF "  0x08012000 to 0x080127CF  2000 bytes" "$work/tavrin.err"
    check "the memory map names the second range, padded to whole words" \
      grep -qxF "  0x08030000 to 0x0803138B  5004 bytes" "$work/tavrin.err"
    check "the 7004 bytes acknowledged written" contains "$work/tavrin.err" "Wrote 7004 bytes in "
    check "the device received the 7004 bytes padded to whole words and no others, in 7 Writes" \
      contains "$work/device.log" "j1939_device: 7004 bytes received in 7 DM16 messages for 7 Writes"
    held=$(stat -c %s "$work/flash.bin" 2>/dev/null || echo 0)
    check "flash holds the second range to its last word ($held bytes)" \
      test "$held" -eq $((0x20000 + 5004))
    check "flash holds the first range at 0x08012000" \
      cmp -n 2000 "$work/a.bin" <(tail -c +$((0x2000 + 1)) "$work/flash.bin")
    check "flash holds the second range at 0x08030000" \
      cmp -n 5001 "$work/b.bin" <(tail -c +$((0x20000 + 1)) "$work/flash.bin")
    erased=$(head -c $((0x2000)) "$work/flash.bin" | od -An -v -tx1 | tr -d ' \nf')
    check "flash before the first range is erased" test -z "$erased"
    gap=$(tail -c +$((0x2000 + 2000 + 1)) "$work/flash.bin" | head -c $((0x20000 - 0x2000 - 2000)) |
      od -An -v -tx1 | tr -d ' \nf')
    check "flash between the ranges is erased" test -z "$gap"
    ;;
  slcan-queue-full)
    size=20001
    padded=20004
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "outcome message" grep -qx "Programing succesfully finished" "$work/tavrin.out"
    check "tavrin-sim saw no violation" contains "$work/sim.log" "tavrin-sim: no violations"
    check "tavrin-sim ended cleanly" test "$(cat "$work/sim.status" 2>/dev/null)" = 0
    check "the device was started" contains "$work/sim.log" "tavrin-sim: device started"
    check "flash holds the image byte for byte" cmp -n "$size" "$work/image.bin" "$work/flash.bin"
    check "flash holds the image padded to $padded bytes" \
      test "$(stat -c %s "$work/flash.bin" 2>/dev/null)" = "$padded"
    padding=$(padding_of "$work/flash.bin" "$size")
    check "the padding (${padding:-none}) is erased flash" test -z "${padding//f/}"
    check "slcan0 ran with a queue of one frame" grep -Eq "qlen 1( |$)" "$work/slcan-after.txt"
    echo "tavrin: $(head -c 300 "$work/tavrin.err")"
    check "the summary line on stderr" summary_ok "$work/tavrin.err" "$padded" "$padded"
    full=$(queue_full_count "$work/run.jsonl")
    check "the transmit queue was full (${full:-0} times) and the flash went on" \
      test "${full:-0}" -gt 0
    # Every frame the tool logged went through slcan0, slcanpty and vcan0 exactly once and in
    # order: a frame written again after a full queue is neither lost nor doubled.
    frames_of_log "$work/boot_log.txt" >"$work/log.frames" 2>/dev/null || true
    frames_of_candump "$work/candump.log" >"$work/candump.frames" 2>/dev/null || true
    grep -E '^[0-9A-F]{6}80#' "$work/log.frames" >"$work/tool-log.frames" || true
    grep -E '^[0-9A-F]{6}80#' "$work/candump.frames" >"$work/tool-bus.frames" || true
    sent=$(wc -l <"$work/tool-log.frames")
    packets=$(grep -c '^1CEB2080#' "$work/tool-log.frames" || true)
    check "the log holds the whole image: $packets TP.DT of 7 bytes at most for $padded bytes" \
      test "$packets" -ge $(((padded + 6) / 7))
    check "the bus carried the tool's $sent logged frames, each once, in order" \
      cmp -s "$work/tool-log.frames" "$work/tool-bus.frames"
    check "the capture holds all $(wc -l <"$work/log.frames") logged frames, each sender's in order" \
      is_subsequence_per_sender "$work/log.frames" "$work/candump.frames"
    check "slcan0 counted $(cat "$work/slcan-tx-packets" 2>/dev/null) frames sent: as many" \
      test "$(cat "$work/slcan-tx-packets" 2>/dev/null)" = "$sent"
    if [ -s "$work/qdisc.txt" ]; then
      sed 's/^/slcan0 queue: /' "$work/qdisc.txt"
      dropped=$(sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' "$work/qdisc.txt" | head -n 1)
      check "the kernel's queue refused $dropped frames: each a full queue the tool waited out" \
        test "${dropped:-none}" = "${full:-0}"
    else
      echo "(no tc in the guest: the queue's own count of refused frames is not read)"
    fi
    ;;
  not-detected)
    check "not-detected message" grep -qx "Programing failed: Unit with address 32 not detected" \
      "$work/tavrin.out"
    check "the not-detected status, 3" test "$(cat "$work/tavrin.status" 2>/dev/null)" = 3
    check "no programming started" bash -c "! grep -q 'Starting programming' '$work/tavrin.out'"
    check "tavrin-sim saw no violation" contains "$work/sim.log" "tavrin-sim: no violations"
    check "--list-interfaces lists vcan0, then sim, status 0" bash -c \
      "grep -Eq '^vcan0 +SocketCAN interface\$' '$work/interfaces.out' &&
       tail -n 1 '$work/interfaces.out' | grep -q '^sim ' &&
       test \"\$(cat '$work/interfaces.status')\" = 0"
    ;;
  silent-after-write)
    check "timeout message" grep -qx "Programing failed: Communication timeout" "$work/tavrin.out"
    check "the timeout status, 2" test "$(cat "$work/tavrin.status" 2>/dev/null)" = 2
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
  two-devices)
    sum=$(sha256sum <"$work/image.bin" | cut -d ' ' -f 1)
    for pair in 32:20:128 33:21:129; do
      IFS=: read -r target hexAddress tool <<<"$pair"
      record="$work/record-$target.jsonl"
      check "device $target: status 0" test "$(cat "$work/tavrin-$target.status" 2>/dev/null)" = 0
      check "device $target: outcome message" \
        grep -qx "Programing succesfully finished" "$work/tavrin-$target.out"
      check "device $target: flash holds the image" \
        cmp -n 12000 "$work/image.bin" "$work/flash-$hexAddress.bin"
      check "device $target: tavrin-sim saw no violation" \
        contains "$work/sim-$hexAddress.log" "tavrin-sim: no violations"
      check "device $target: one record line" test "$(wc -l <"$record")" = 1
      check "device $target: the record says succeeded, from tool $tool" \
        grep -q "\"outcome\":\"succeeded\".*" "$record"
      check "device $target: the record's tool address is $tool" \
        test "$(record_number "$record" tool_address)" = "$tool"
      check "device $target: the record's SHA-256 is the image's" \
        grep -q "\"sent_sha256\":\"$sum\"" "$record"
      check "device $target: the record names its serial number and its software after" \
        grep -q "\"serial_number\":\"SIM-00$hexAddress\".*\"software_after\":\[\"SIM-APP-1.0\"\]" \
        "$record"
      frames_of_log "$work/boot-$target.txt" >"$work/log-$target.frames"
      frames_of_candump "$work/can-$target.log" >"$work/candump-$target.frames"
      # The candump log holds every frame the tool sent or read: the frame log's in order among
      # them, and the claims read while it looked for its device, that device's among them.
      check "device $target: its candump log holds its frame log's frames" \
        is_subsequence "$work/log-$target.frames" "$work/candump-$target.frames"
      check "device $target: its candump log holds its device's Address Claimed" \
        grep -q "^18EEFF$hexAddress#" "$work/candump-$target.frames"
    done
    ;;
  kernel-plan-three-devices)
    check "tavrin ended by itself (status $(cat "$work/tavrin.status" 2>/dev/null))" \
      test "$(cat "$work/tavrin.status" 2>/dev/null)" = 0
    check "the plan's summary: 3 of 3 devices succeeded" \
      grep -Eqx "Plan: 3 of 3 devices succeeded in [0-9]+\.[0-9] s\." "$work/tavrin.out"
    record="$work/run.jsonl"
    check "the record holds one line per device" test "$(wc -l <"$record")" = 3
    frames_of_candump "$work/can.log" >"$work/candump.frames" 2>/dev/null || true
    # A connection abort is a TP.CM with control byte FF, from the kernel or from the tool.
    check "no transport abort in the candump log" \
      bash -c "! grep -E '^..EC[0-9A-F]{4}#FF' '$work/candump.frames'"
    for pair in 20:8192:8192 21:10001:10004 22:12000:12000; do
      IFS=: read -r a size padded <<<"$pair"
      target=$((0x$a))
      image="$work/image-$a.bin"
      flash="$work/flash-$a.bin"
      line="$work/record-$a.jsonl"
      grep "\"target_address\":$target," "$record" >"$line" || true
      sum=$(sha256sum <"$image" | cut -d ' ' -f 1)
      check "device $target: its line on standard output says succeeded" \
        grep -Eqx " +$target  succeeded +$padded/$padded bytes  [0-9]+\.[0-9] s" "$work/tavrin.out"
      check "device $target: its summary on standard error" \
        grep -Eq "^$target: Wrote $padded bytes in " "$work/tavrin.err"
      check "device $target: started, no violation, ended by itself" bash -c \
        "grep -qx 'j1939_device: started' '$work/device-$a.log' &&
         grep -qx 'j1939_device: no violations' '$work/device-$a.log' &&
         test ! -e '$work/device-$a.stopped' -a \"\$(cat '$work/device-$a.status')\" = 0"
      check "device $target: flash holds the image byte for byte" cmp -n "$size" "$image" "$flash"
      held=$(stat -c %s "$flash" 2>/dev/null || echo 0)
      check "device $target: flash holds $held bytes: the image padded to $padded" \
        test "$held" -eq "$padded"
      padding=$(padding_of "$flash" "$size")
      check "device $target: the padding (${padding:-none}) is erased flash" \
        test -z "${padding//f/}"
      check "device $target: every Write had its DM16, every byte written once" \
        grep -Eq "^j1939_device: $padded bytes received in ([1-9][0-9]*) DM16 messages for \1 Writes; .* flash holds $padded bytes$" \
        "$work/device-$a.log"
      check "device $target: the record says succeeded, its image's SHA-256 and serial number" \
        bash -c "grep -qF '\"outcome\":\"succeeded\"' '$line' &&
                 grep -qF '\"file_sha256\":\"$sum\"' '$line' &&
                 grep -qF '\"serial_number\":\"SN-VM-00$a\",\"unit_number\":\"1\"' '$line'"
      check "device $target: the record names its software before and after" \
        grep -qF '"software_before":["VMAPP-1.0"],"software_after":["VMAPP-2.0"]' "$line"
      # Its NAME, 0000810000AA1939 with its address AA, little-endian.
      check "device $target: the candump log holds its Address Claimed" \
        grep -Eq "^..EEFF$a#3919${a}0000810000\$" "$work/candump.frames"
    done
    # Only the second is read back: the kernel sends each Read's DM16 to the tool.
    check "device 33: verified, as its plan entry asks" \
      grep -q "^33: Verified: the 10004 bytes read back from the device equal the image" \
      "$work/tavrin.err"
    check "device 33: the kernel reported each of its 6 Reads' DM16 taken by the tool" \
      grep -qx "j1939_device: 6 Reads served, 10004 bytes; 6 DM16 taken by the tool" \
      "$work/device-21.log"
    check "devices 32 and 34: not read back" bash -c \
      "grep -qx 'j1939_device: 0 Reads served, 0 bytes; 0 DM16 taken by the tool' '$work/device-20.log' &&
       grep -qx 'j1939_device: 0 Reads served, 0 bytes; 0 DM16 taken by the tool' '$work/device-22.log' &&
       test \"\$(grep -c '\"verification\":null' '$record')\" = 2"
    grep -h '^Plan: ' "$work/tavrin.out" || true
    echo "the case took $(cat "$work/case.seconds" 2>/dev/null) s in the VM, from the devices' start"
    ;;
  open-failure)
    expect_box() {  # expect_box FILE TEXT: the framed error box of a failed open, exactly
      local expected actual
      expected=$(printf '%s\n' "Can not initialize CAN adapter. Please check the defines in the code." \
        "$rule" "$2" "$rule" "" "Closing...")
      actual=$(account_of "$1" | head -n 6)  # the runs that take stderr along show the map first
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
    # The runs that opened an interface went on to look for the device, and the tool says on
    # stderr why each ended; a failed open adds nothing there but the memory map shown before
    # it (no libsocketcan noise either).
    check "stderr holds only the two runs' reason: no device" \
      test "$(account_of "$work/tavrin.err" | grep -c .)" = 2 -a \
      -z "$(account_of "$work/tavrin.err" | grep -v '^No address claim from address 32 (0x20) ')"
    ;;
esac

if [ "$failures" -ne 0 ]; then
  for f in vm-console.log tavrin.out tavrin.err sim.log device.log device-20.log device-21.log \
    device-22.log slcand.log slcanpty.log qdisc.txt; do
    [ -f "$work/$f" ] && {
      echo "----- $f"
      tail -n 40 "$work/$f"
    }
  done
  echo "$failures check(s) failed; everything is in $work"
  exit 1
fi
echo "scenario $scenario passed"
