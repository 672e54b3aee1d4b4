#!/usr/bin/env bash
# Whole-image transfers with reflash-send to reflash-recorder under one kind
# of trouble, each judged by what the receiver got against what the sender
# said. Prints one line of figures:
#   SERVER FAULT: N transfers: exact E, false success S, false alarm A, true alarm T
# - exact: exit 0 and the image byte for byte, no message before a
#   31,250-baud line had carried the one before it;
# - false success: exit 0, but the receiver got something else, or got a
#   message sooner than that (a burst);
# - false alarm: a failure whose received bytes are an exact prefix of the
#   image while the server saw nothing that could damage them (no stall was
#   made, the server told the recorder of no xrun, and the recorder's own
#   cycles ran without a gap, each finished before the next was due);
# - true alarm: any other failure.
#
#   transfer_faults.sh RECORDER SEND SERVER FAULT [N]
# SERVER: jackd-rt (jackd -R; a user without the right to realtime gets a
# server that asked for it and runs without), jackd (jackd -r) or pipewire
# (a daemon of its own, the programs under pw-jack). FAULT: none, load
# (stress-ng --cpu at three times the cores), stalls (the server stopped for
# 30-300 ms every 1-2 s), together (16 senders started at once, each to a
# receiver of its own; N rounds), paused (the sender stopped for 5 s at about
# 40 %), receiver (the receiver stopped for 150 ms at about 40 %: a client the
# machine does not schedule in time). REFLASH_FAULTS_PERIOD: the server's
# period in frames (default 1024; the tests give servers without realtime
# 4096). Runs in a private /dev/shm
# when it can, so that it takes none of the machine's 8 JACK server slots.
# The server and the load get SIGKILL when this script ends, however it ends.
set -euo pipefail
if [[ $# -lt 4 ]]; then
    echo "usage: $0 RECORDER SEND SERVER FAULT [N]" >&2
    exit 2
fi
recorder=$(realpath "$1")
send=$(realpath "$2")
server_kind=$3
fault=$4
runs=${5:-30}
if [[ -z ${REFLASH_FAULTS_PRIVATE:-} ]] && unshare -m true 2>/dev/null; then
    exec env REFLASH_FAULTS_PRIVATE=1 unshare -m bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' \
        "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wrap=()
period=${REFLASH_FAULTS_PERIOD:-1024}
case $server_kind in
jackd-rt | jackd)
    export JACK_DEFAULT_SERVER="faults$$"
    rt=-R
    [[ $server_kind == jackd ]] && rt=-r
    setpriv --pdeathsig KILL jackd -n "$JACK_DEFAULT_SERVER" "$rt" -d dummy -r 48000 -p "$period" >"$work/server.log" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 100); do
        jack_wait -c 2>/dev/null | grep -qx running && break
        sleep 0.1
    done
    ;;
pipewire)
    export XDG_RUNTIME_DIR="$work/run"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    mkdir -p "$work/config/pipewire/pipewire.conf.d"
    printf 'context.properties = {\n    default.clock.%s = %s\n    default.clock.%s = %s\n    default.clock.%s = %s\n}\n' \
        quantum "$period" min-quantum "$period" max-quantum "$period" >"$work/config/pipewire/pipewire.conf.d/period.conf"
    XDG_CONFIG_HOME=$work/config setpriv --pdeathsig KILL pipewire >"$work/server.log" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 100); do
        [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
        sleep 0.1
    done
    sleep 0.5
    wrap=(pw-jack)
    ;;
*)
    echo "unknown server $server_kind" >&2
    exit 2
    ;;
esac

stall_pid=
load_pid=
case $fault in
load)
    setpriv --pdeathsig KILL stress-ng --cpu $(($(nproc) * 3)) --quiet >/dev/null 2>&1 &
    load_pid=$!
    pids+=("$load_pid")
    sleep 1
    ;;
stalls)
    (
        while :; do
            sleep "$(printf '1.%03d' $((RANDOM % 1000)))"
            kill -STOP "$server_pid" 2>/dev/null || exit 0
            sleep "$(printf '0.%03d' $((30 + RANDOM % 271)))"
            kill -CONT "$server_pid" 2>/dev/null || exit 0
        done
    ) &
    stall_pid=$!
    pids+=("$stall_pid")
    ;;
none | together | paused | receiver) ;;
*)
    echo "unknown fault $fault" >&2
    exit 2
    ;;
esac

exact=0 false_success=0 false_alarm=0 true_alarm=0 total=0

# One transfer to the recorder named $1, in the background; writes
# $work/$1.{report,status}.
transfer() {
    local name=$1
    "${wrap[@]}" "$recorder" --name "$name" --gap 1 --idle 30 --transfers 1 --expect-image \
        >"$work/$name.report" 2>&1 &
    local rec=$!
    for _ in $(seq 100); do
        grep -q '^listening' "$work/$name.report" && break
        sleep 0.1
    done
    local status=0
    if [[ $fault == paused ]]; then
        "${wrap[@]}" "$send" "$name:in" >/dev/null 2>"$work/$name.err" &
        local snd=$!
        sleep 4.4  # about 40 % of the line time, after the start
        kill -STOP "$snd" 2>/dev/null || true
        sleep 5
        kill -CONT "$snd" 2>/dev/null || true
        wait "$snd" || status=$?
    elif [[ $fault == receiver ]]; then
        "${wrap[@]}" "$send" "$name:in" >/dev/null 2>"$work/$name.err" &
        local snd=$!
        sleep 4.4
        kill -STOP "$rec" 2>/dev/null || true
        sleep 0.15
        kill -CONT "$rec" 2>/dev/null || true
        wait "$snd" || status=$?
    else
        "${wrap[@]}" "$send" "$name:in" >/dev/null 2>"$work/$name.err" || status=$?
    fi
    echo "$status" >"$work/$name.status"
    wait "$rec" || true
}

judge() {
    local name=$1 status report bytes
    status=$(cat "$work/$name.status")
    report=$(cat "$work/$name.report")
    total=$((total + 1))
    local matched=0 prefix=0 ahead=0
    grep -q 'match: yes' <<<"$report" && matched=1
    bytes=$(sed -n 's/^transfer 1: \([0-9]*\) bytes.*/\1/p' <<<"$report")
    bytes=${bytes:-0}
    # The whole image is a prefix of itself: a failure after it all arrived.
    if ((matched)) || grep -q "differs from byte $bytes " <<<"$report" || grep -q '^nothing arrived' <<<"$report"; then
        prefix=1
    fi
    # A message that came before the line had carried the one before it: a burst.
    awk '/ahead of the next message:/ { if ($6 + 0 > 0.5) found = 1 } END { exit !found }' <<<"$report" && ahead=1
    local saw_damage=0
    [[ $fault == stalls || $fault == paused || $fault == receiver ]] && saw_damage=1
    grep -q 'xruns told by the server' <<<"$report" && saw_damage=1
    # PipeWire tells no xrun; a gap in the receiver's cycles is the server's
    # graph standing still, for the sender's port as well.
    grep -q 'cycles the receiver missed' <<<"$report" && saw_damage=1
    # Nor does it tell of a receiver that finished a cycle late; its
    # profiler does, and the sender heeds that.
    grep -q 'cycles the receiver finished late' <<<"$report" && saw_damage=1
    if [[ $status -eq 0 ]]; then
        if ((matched && !ahead)); then exact=$((exact + 1)); else false_success=$((false_success + 1)); fi
    elif ((prefix && !saw_damage)); then
        false_alarm=$((false_alarm + 1))
    else
        true_alarm=$((true_alarm + 1))
    fi
    if [[ -n ${REFLASH_FAULTS_VERBOSE:-} ]]; then
        echo "--- $name: exit $status matched=$matched prefix=$prefix ahead=$ahead"
        cat "$work/$name.report" "$work/$name.err"
    fi
}

if [[ $fault == together ]]; then
    for ((round = 0; round < runs; round++)); do
        senders=()
        for i in $(seq 16); do
            transfer "r${round}x$i" &
            senders+=($!)
        done
        wait "${senders[@]}" || true
        for i in $(seq 16); do judge "r${round}x$i"; done
    done
else
    for ((i = 0; i < runs; i++)); do
        transfer "t$i"
        judge "t$i"
    done
fi
# -R asked for is not -R granted: an ordinary user's jackd runs without.
realtime=""
if [[ $server_kind == jackd-rt ]]; then
    realtime=" (realtime granted)"
    chrt -f 10 true 2>/dev/null || realtime=" (realtime asked for, not granted)"
fi
printf '%s%s, period %s, %s: %d transfers: exact %d, false success %d, false alarm %d, true alarm %d\n' \
    "$server_kind" "$realtime" "$period" "$fault" "$total" "$exact" "$false_success" "$false_alarm" "$true_alarm"
