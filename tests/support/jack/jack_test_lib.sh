# Sourced by the JACK shell tests. Needs $work (a folder of the test's own),
# $send (reflash-send) and fail MESSAGE.

# Runs the test anew, with the same arguments, in a /dev/shm of its own
# where the kernel allows it: jackd keeps its registry of at most 8 servers
# there, and other programs' servers then take none of the test's. Call it
# first thing, before anything is made. As root a mount namespace does; an
# ordinary user needs a user namespace mapped to root for the mount, and
# then one more that maps back to the user, so that the test runs as before.
# Where neither is allowed (a chroot), the test runs as it is.
private_shm() {
    [[ -z ${REFLASH_TEST_PRIVATE_SHM:-} ]] || return 0
    export REFLASH_TEST_PRIVATE_SHM=1
    local mount='{ mount --make-private /dev/shm && mount -t tmpfs -o mode=1777 tmpfs /dev/shm; } 2>/dev/null'
    local enter=(unshare --mount --propagation unchanged) back=""
    if ((EUID != 0)); then
        enter=(unshare --user --map-root-user --mount --propagation unchanged)
        back="unshare --user --map-user=$(id -u) --map-group=$(id -g)"
    fi
    "${enter[@]}" true 2>/dev/null || return 0
    exec "${enter[@]}" bash -c "$mount; exec $back bash \"\$0\" \"\$@\"" "$0" "$@"
}

# Starts a server named $1 in the background and waits until it runs; sets
# server_pid. The server gets SIGKILL when the test's shell ends, however it
# ends (setpriv asks the kernel for that before jackd starts). Outside a
# /dev/shm of its own a machine runs at most 8 JACK servers at a time, and
# other users' tests may hold them all for a while, so a refused start is
# tried again for up to two minutes. Servers that were killed hold their
# places until someone frees them: before each new try, the kit's
# $REFLASH_JACK_RECLAIM does.
start_server() {
    local server=$1 log="$work/jackd-$1.log" period=1024
    # Without the right to realtime, a period that a busy machine keeps, as
    # the test kit's servers have.
    chrt -f 10 true 2>/dev/null || period=4096
    for ((try = 0; try < 400; try++)); do
        JACK_DEFAULT_SERVER=$server setpriv --pdeathsig KILL jackd -n "$server" -R -S -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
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
        [[ -z ${REFLASH_JACK_RECLAIM:-} ]] || "$REFLASH_JACK_RECLAIM" || true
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
