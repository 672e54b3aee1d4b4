#!/usr/bin/env bash
# One sender per port holds per server, not across the machine: two JACK
# servers, each with a receiver of the same name, take the built-in image
# from two reflash-send at the same time, and each receiver gets it byte for
# byte.
#   two_servers_test.sh PATH-TO-reflash-recorder PATH-TO-reflash-send
set -euo pipefail
source "$(dirname "$0")/../support/jack/jack_test_lib.sh"
private_shm "$@"
recorder=$1
send=$2
work=$(mktemp -d)
client="twosrv$$"
pids=()
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n +1 "$work"/*.txt >&2 2>/dev/null || true; exit 1; }

for side in a b; do
    server="twosrv$$_$side$RANDOM"
    start_server "$server"
    pids+=("$server_pid")
    eval "server_$side=$server"
    JACK_DEFAULT_SERVER=$server "$recorder" --name "$client" --expect-image --transfers 1 >"$work/recorder-$side.txt" 2>&1 &
    eval "recorder_$side=$!"
    pids+=("$!")
    wait_listed "$client:in" "$server"
done

JACK_DEFAULT_SERVER=$server_a "$send" "$client:in" >"$work/send-a.txt" 2>&1 &
send_a=$!
sleep 1
JACK_DEFAULT_SERVER=$server_b "$send" "$client:in" >"$work/send-b.txt" 2>&1 &
send_b=$!
wait "$send_a" || fail "the sender to the first server failed"
wait "$send_b" || fail "the sender to the second server failed while the first one sent"
for side in a b; do
    eval "pid=\$recorder_$side"
    # A receiver ends a second (its gap) after the image's last byte; 30 s is
    # room for a loaded machine, and one that never got the image waits forever.
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null || fail "receiver $side still waited 30 s after its sender had ended"
    status=0
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "receiver $side did not get the image byte for byte"
done
echo "two servers: each port of the same name took its own sender"
