#!/usr/bin/env bash
# Runs the README's steps for serving unlocks (the runnable blocks serving-unlocks) from the checkout,
# every command as written, with a home folder of its own, and unlocks a machine through the server they
# start, then the licence's life that doc/serving.md goes on with (licence-life); only the build folder,
# the port and the product's new key folder are the test's. readme_unlock_test.sh BUILD_DIR SOURCE_DIR
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
build=$1 source=$2
home=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server" 2> /dev/null; rm -rf "$home"' EXIT

fail()
{
    echo "readme unlock test: $1" >&2
    exit 1
}

# The steps' commands, in the README's order; the product's C++ is no runnable block.
. "$source/tests/runnable_blocks.sh"
. "$source/tests/network_user.sh"
network_user=$(test_network_user)
commands=$(runnable_commands "$source" serving-unlocks)

[ "$(printf '%s\n' "$commands" | grep -c .)" -ge 8 ] || fail "found too few commands: $commands"

cd "$source"
while IFS= read -r command; do
    command=${command//build\//$build/}
    echo "+ $command"

    if [[ $command == *" serve "* ]]; then
        command=${command//127.0.0.1:8080/127.0.0.1:0}
        # Run as root, the network side is the tests' user, whose folder the key folder becomes, as a
        # service's folder is its user's; the key stays root's.
        if [ -n "$network_user" ]; then
            chown "$network_user:" "$home" "$home/rsahex-keys" "$home/rsahex-keys"/licences.db*
            command="$command --network-user $network_user"
        fi
        HOME=$home bash -c "exec $command" 2> "$home/server.log" &
        server=$!
        for _ in $(seq 100); do grep -q "listening on" "$home/server.log" && break; sleep 0.1; done
        port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$home/server.log")
        [ -n "$port" ] || fail "the server did not start: $(cat "$home/server.log")"
        reply=$(curl -sS --data-urlencode product=com.example.synth --data-urlencode email=jo@example.com \
            --data-urlencode "pw=Jo's password" --data-urlencode os=Linux --data-urlencode mach=L1A2B3C4D5 \
            "http://127.0.0.1:$port/unlock")
        [[ $reply == *'<MESSAGE message="This machine is now unlocked."><KEY>Keyfile for com.example.synth'* ]] \
            || fail "the unlock got: $reply"
        continue
    fi

    # The password the steps read is the first line of standard input.
    HOME=$home bash -euo pipefail -c "$command" <<< "Jo's password"
done <<< "$commands"

[ -n "$server" ] || fail "no step started the server"
kill -TERM "$server"
wait "$server" || fail "the server did not stop cleanly: $(cat "$home/server.log")"
server=
grep -q ' 200 product="com.example.synth" email="jo@example.com" machine="L1A2B3C4D5" unlocked$' "$home/server.log" \
    || fail "the log holds: $(cat "$home/server.log")"
! grep -q "Jo's password" "$home/server.log" || fail "the log holds the password"
licences=$(HOME=$home "$build/rsahex-unlockd" licence list --db "$home/rsahex-keys/licences.db")
[ "$licences" = "$(printf 'product\temail\tuser\tmachines\texpires\tstate\ncom.example.synth\tjo@example.com\tJo Bloggs\t0/2\tnever\trevoked')" ] \
    || fail "after the steps the licences are: $licences"

# The licence's life that doc/serving.md goes on with, the product's new key in the test's own folder.
mkdir -p "$home/srv/keys"
install -m 600 "$home/rsahex-keys/synth.private" "$home/srv/keys/com.example.synth.private"
commands=$(runnable_commands "$source" licence-life)
[ "$(printf '%s\n' "$commands" | grep -c .)" -ge 5 ] || fail "found too few commands of the licence's life: $commands"
while IFS= read -r command; do
    command=${command//build\//$build/}
    command=${command//\/srv\/keys\//$home/srv/keys/}
    echo "+ $command"
    HOME=$home bash -euo pipefail -c "$command" < /dev/null
done <<< "$commands"

db=$home/rsahex-keys/licences.db
[ "$("$build/rsahex-unlockd" licence list --db "$db")" = "$(printf 'product\temail\tuser\tmachines\texpires\tstate')" ] || fail "the licence's life leaves: $("$build/rsahex-unlockd" licence list --db "$db")"
[ "$("$build/rsahex-unlockd" product list --db "$db")" = "$(printf 'product\tprivate-key\tname\tkey-file-days\ttrial-days\ncom.example.synth\t%s\t-\t0\t0' "$home/srv/keys/com.example.synth.private")" ] \
    || fail "the product's key is now: $("$build/rsahex-unlockd" product list --db "$db")"
actions=$("$build/rsahex-unlockd" event list --db "$db" --email jo@example.com | tail -n +2 | cut -f 3 | tr '\n' ' ')
[ "$actions" = "licence-add machine-add machine-free licence-password licence-revoke licence-restore licence-update licence-delete " ] \
    || fail "the audit trail of jo@example.com is: $actions"
