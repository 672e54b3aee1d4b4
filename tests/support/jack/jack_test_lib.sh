# Sourced by the JACK shell tests. Needs $work (a folder of the test's own),
# $send (reflash-send) and fail MESSAGE.

# Starts a server named $1 in the background and waits until it runs; sets
# server_pid. A machine runs at most 8 JACK servers at a time, and other
# users' tests may hold them all for a while, so a refused start is tried
# again for up to two minutes.
start_server() {
    local server=$1 log="$work/jackd-$1.log"
    for ((try = 0; try < 400; try++)); do
        JACK_DEFAULT_SERVER=$server jackd -n "$server" -R -S -d dummy -r 48000 -p 1024 >"$log" 2>&1 &
        server_pid=$!
        for _ in $(seq 100); do
            JACK_DEFAULT_SERVER=$server jack_wait -c 2>/dev/null | grep -qx running && return 0
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
        grep -q "Too many servers" "$log" || break
        sleep 0.3
    done
    fail "jackd $server did not start: $(cat "$log")"
}

# Waits until reflash-send lists the port $1 on the server $2. A receiver's
# port appears within a second or so; 10 s is room for a loaded machine.
wait_listed() {
    local port=$1 server=$2
    for _ in $(seq 100); do
        grep -q $'\t'"$port"$'\t' <<<"$(JACK_DEFAULT_SERVER=$server "$send" --list)" && return 0
        sleep 0.1
    done
    fail "the port $port on $server was not listed within 10 s"
}
