#!/bin/bash
# hang_guard.sh SECONDS COMMAND [ARGS...]
# Runs COMMAND. If it has not ended after SECONDS, writes the stack of every
# thread of it and of the processes it started to standard error, kills them
# and exits with 124: a run that hangs (at exit, say) then fails its test
# with where it hung, instead of holding the test until the suite's timeout.
secs=$1
shift
setsid "$@" <&0 &
pid=$!
# The command runs in a session of its own, out of reach of whatever ends
# this script's group (a test runner's timeout): take it along when ending.
trap 'kill -KILL -- "-$pid" 2>/dev/null; [ -n "$timer" ] && kill "$timer" 2>/dev/null; exit 143' TERM INT HUP
timer=
# The timer holds none of the test's output pipes.
sleep "$secs" </dev/null >/dev/null 2>&1 &
timer=$!
wait -n -p ended "$pid" "$timer"
rc=$?
if [ "$ended" = "$pid" ]; then
    kill "$timer" 2>/dev/null
    exit "$rc"
fi
echo "hang_guard: '$1' still running after ${secs} s; its threads:" >&2
for p in $(ps -eo pid=,pgid= | awk -v g="$pid" '$2 == g { print $1 }'); do
    echo "--- process $p: $(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null)" >&2
    if command -v gdb >/dev/null; then
        timeout 60 gdb -p "$p" -batch -nx -ex 'thread apply all bt 30' 2>&1 | grep -v '^\[New LWP\|^\[Thread debugging\|^Using host libthread' >&2
    else
        for t in /proc/$p/task/*; do
            echo "thread ${t##*/} $(cat $t/comm 2>/dev/null) in $(cat $t/wchan 2>/dev/null) syscall $(cut -d' ' -f1 $t/syscall 2>/dev/null)" >&2
            cat "$t/stack" 2>/dev/null >&2
        done
    fi
done
kill -KILL -- "-$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 124
