#!/usr/bin/env bash
# One sender per port holds per server, not across the machine: two JACK
# servers, each with a receiver of the same name, take the built-in image
# from two reflash-send at the same time, and each receiver gets it byte for
# byte.
#   two_servers_test.sh PATH-TO-reflash-recorder PATH-TO-reflash-send
set -euo pipefail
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

# Starts a server named $1 (retried while the machine has no server slot
# free: at most 8 run at a time).
start_server() {
    local server=$1
    for ((try = 0; try < 400; try++)); do
        JACK_DEFAULT_SERVER=$server jackd -n "$server" -R -S -d dummy -r 48000 -p 1024 >"$work/jackd-$server.log" 2>&1 &
        local pid=$!
        for _ in $(seq 100); do
            if JACK_DEFAULT_SERVER=$server jack_wait -c 2>/dev/null | grep -qx running; then
                pids+=("$pid")
                return 0
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        grep -q "Too many servers" "$work/jackd-$server.log" || break
        sleep 0.3
    done
    fail "jackd $server did not start: $(cat "$work/jackd-$server.log")"
}

for side in a b; do
    server="twosrv$$_$side$RANDOM"
    start_server "$server"
    eval "server_$side=$server"
    JACK_DEFAULT_SERVER=$server "$recorder" --name "$client" --expect-image --transfers 1 >"$work/recorder-$side.txt" 2>&1 &
    eval "recorder_$side=$!"
    pids+=("$!")
    # Its port appears within a second or so; 10 s is room for a loaded machine.
    listed=
    for _ in $(seq 100); do
        grep -q $'\t'"$client"':in$' <<<"$(JACK_DEFAULT_SERVER=$server "$send" --list)" && listed=yes && break
        sleep 0.1
    done
    [[ -n $listed ]] || fail "receiver $side's port $client:in was not listed within 10 s"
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
