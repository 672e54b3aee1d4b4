#!/usr/bin/env bash
# reflash-send against a real JACK server of its own (dummy driver) with
# jack_midi_dump as the receiver: the port is listed, a file of SysEx
# messages arrives byte for byte, the result line and exit status are right,
# a cancel stops output at once, and an unknown port is refused.
#   reflash_send_jack_test.sh PATH-TO-reflash-send
set -euo pipefail
send=$1
work=$(mktemp -d)
server="h2send$$_$RANDOM"
export JACK_DEFAULT_SERVER=$server
jackd_pid=
dump_pid=
cleanup() {
    local status=$?
    # The receiver ends at once on SIGINT (it lingers for seconds after SIGTERM).
    if [[ -n $dump_pid ]]; then kill -INT "$dump_pid" 2>/dev/null || true; wait "$dump_pid" 2>/dev/null || true; fi
    if [[ -n $jackd_pid ]]; then kill -TERM "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A machine runs at most 8 JACK servers at a time; other tests may hold them
# all for a while, so a refused start is tried again for up to two minutes.
for ((try = 0; try < 400; try++)); do
    jackd -n "$server" --no-realtime -d dummy -r 48000 -p 1024 >"$work/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        jack_wait -c 2>/dev/null | grep -qx running && break 2
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
    jackd_pid=
    grep -q "Too many servers" "$work/jackd.log" || break
    sleep 0.3
done
jack_wait -c 2>/dev/null | grep -qx running || fail "jackd did not start: $(cat "$work/jackd.log")"

jack_midi_dump h2recv >"$work/dump.txt" 2>"$work/dump.err" &
dump_pid=$!
port=
for _ in $(seq 100); do
    port=$("$send" --list | awk -F'\t' '$2 ~ /^h2recv:/ {print $2; exit}')
    [[ -n $port ]] && break
    sleep 0.1
done
[[ -n $port ]] || fail "the receiver's port is not listed: $("$send" --list)"
"$send" --list | grep -qE $'^[0-9]+\t'"$port"'$' || fail "--list line is not number, tab, name"

# Three messages: short, one longer than a 256-byte event, short.
{
    printf '\xF0\x00\x3B\x01\xF7'
    printf '\xF0'
    for ((i = 0; i < 600; i++)); do printf "\\x$(printf %02x $((i % 128)))"; done
    printf '\xF7'
    printf '\xF0\x7E\x7F\xF7'
} >"$work/image.syx"

set +e
"$send" --image "$work/image.syx" "$port" >"$work/out.txt" 2>&1
status=$?
set -e
[[ $status -eq 0 ]] || fail "exit status $status: $(cat "$work/out.txt")"
tail -n 1 "$work/out.txt" | grep -q '^Transmission complete\.\.\. Closing MIDI device\.' \
    || fail "last line: $(tail -n 1 "$work/out.txt")"

sleep 0.3  # let the receiver print its last wake-up
od -An -v -tx1 "$work/image.syx" | tr -s ' \n' '\n\n' | sed '/^$/d' >"$work/expected.hex"
sed -n 's/^ *[0-9]*: //p' "$work/dump.txt" | tr -s ' \n' '\n\n' | sed '/^$/d' >"$work/received.hex"
cmp -s "$work/expected.hex" "$work/received.hex" || fail "received bytes differ: $(head -c 300 "$work/dump.txt")"

# Cancelled mid-transfer: output stops at once and the exit status says so.
# 100 messages of 200 bytes take 7.1 s on the line; cancel after about 1 s.
for ((m = 0; m < 100; m++)); do
    printf '\xF0'
    head -c 198 /dev/zero
    printf '\xF7'
done >"$work/long.syx"
"$send" --image "$work/long.syx" "$port" >"$work/cancel.txt" 2>&1 &
send_pid=$!
sleep 1
kill -INT "$send_pid"
set +e
wait "$send_pid"
status=$?
set -e
[[ $status -ne 0 ]] || fail "a cancelled transfer exited with 0"
tail -n 1 "$work/cancel.txt" | grep -qx 'Cancelled' || fail "after cancel: $(tail -n 1 "$work/cancel.txt")"
sleep 0.3
before=$(grep -c ': f0' "$work/dump.txt")
sleep 0.5
after=$(grep -c ': f0' "$work/dump.txt")
[[ $before -eq $after ]] || fail "output went on after the cancel ($before, then $after messages)"
(( after - 3 < 100 )) || fail "the whole file arrived despite the cancel"

set +e
"$send" "no such port" >/dev/null 2>&1
status=$?
set -e
[[ $status -ne 0 ]] || fail "an unknown port was accepted"
echo "reflash-send: byte-exact through JACK"
