#!/usr/bin/env bash
# The try-it receiver reports each transfer as it ends, not a sum of the
# session: through a JACK server of the test's own, reflash-send sends the
# expected file twice, then a shorter one, then a changed one; the receiver
# reports four transfers (yes, yes, and the byte where each of the last two
# parts from the file), and exits 1 because two did not match.
#   recorder_transfers_test.sh PATH-TO-reflash-recorder PATH-TO-reflash-send
set -euo pipefail
source "$(dirname "$0")/../../support/jack/jack_test_lib.sh"
private_shm "$@"
recorder=$1
send=$2
work=$(mktemp -d)
server="recx$$_$RANDOM"
client="recx$$"
export JACK_DEFAULT_SERVER=$server
server_pid=
recorder_pid=
cleanup() {
    local status=$?
    if [[ -n $recorder_pid ]]; then kill -TERM "$recorder_pid" 2>/dev/null || true; wait "$recorder_pid" 2>/dev/null || true; fi
    if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $work/report.txt ]] && cat "$work/report.txt" >&2; exit 1; }

start_server "$server"

# Three messages; the short file holds the first two, the changed one
# differs in its byte 9.
printf '\xF0\x00\x3B\x01\xF7\xF0\x01\x02\x03\x04\x05\x06\xF7\xF0\x7E\x7F\xF7' >"$work/good.syx"
head -c 13 "$work/good.syx" >"$work/short.syx"
printf '\xF0\x00\x3B\x01\xF7\xF0\x01\x02\x03\x44\x05\x06\xF7\xF0\x7E\x7F\xF7' >"$work/changed.syx"

"$recorder" --name "$client" --gap 0.5 --expect "$work/good.syx" >"$work/report.txt" 2>&1 &
recorder_pid=$!
wait_listed "$client:in" "$server"
for file in good good short changed; do
    "$send" --image "$work/$file.syx" "$client:in" >/dev/null || fail "reflash-send $file.syx failed"
    # The receiver reports a transfer after half a second without data; 5 s
    # is room for a loaded machine, and one that sums up the session instead
    # reports nothing until it is stopped.
    for _ in $(seq 50); do
        (($(grep -c '^transfer ' "$work/report.txt") == ${n:=1})) && break
        sleep 0.1
    done
    (($(grep -c '^transfer ' "$work/report.txt") == n)) || fail "transfer $n was not reported as it ended"
    n=$((n + 1))
done
kill -TERM "$recorder_pid"
status=0
wait "$recorder_pid" || status=$?
recorder_pid=
[[ $status -eq 1 ]] || fail "exit status $status after two transfers that did not match"
expected="transfer 1: 17 bytes
  match: yes, $work/good.syx byte for byte
transfer 2: 17 bytes
  match: yes, $work/good.syx byte for byte
transfer 3: 13 bytes
  match: no, $work/good.syx differs from byte 13 (17 bytes expected)
transfer 4: 17 bytes
  match: no, $work/good.syx differs from byte 9 (17 bytes expected)"
actual=$(grep -E '^transfer |match:' "$work/report.txt" | sed -E 's/^(transfer [0-9]+: [0-9]+ bytes).*/\1/')
[[ $actual == "$expected" ]] || fail "reports differ from what was sent"
echo "reflash-recorder: each transfer reported as it ended"
