#!/usr/bin/env bash
# The plug-in example's Standalone under Xvfb, as a user runs it: locked, activated through the editor
# against a server of its own, and unlocked at its next start; screenshots in BUILD_DIR/screenshots.
# Before and after, a small VST3 host loads the VST3 twice: silent while locked, a tone once unlocked.
# SPDX-License-Identifier: AGPL-3.0-or-later
# plugin_example_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
standalone="$build/examples/unlock-plugin/unlock_plugin_artefacts/${BUILD_TYPE:-Release}/Standalone/Unlock Plugin"
[ -x "$standalone" ] || standalone=$(find "$build/examples/unlock-plugin" -type f -name 'Unlock Plugin' -perm -u+x | head -n 1)
vst3=$(find "$build/examples/unlock-plugin" -type d -name 'Unlock Plugin.vst3' | head -n 1)
host=$(find "$build/tests" -type f -name vst3_host -perm -u+x | head -n 1)
unlockd=$build/rsahex-unlockd
shots=$build/screenshots
home=$(mktemp -d /tmp/plugin-example.XXXXXX)
server= xvfb= plugin=
trap '[ -z "$plugin" ] || kill "$plugin" 2> /dev/null; [ -z "$server" ] || kill "$server" 2> /dev/null;
      [ -z "$xvfb" ] || kill "$xvfb" 2> /dev/null; rm -rf "$home"' EXIT
fail() { echo "plugin_example_test: $*" >&2; exit 1; }
[ -x "$standalone" ] || fail "no Standalone under $build/examples/unlock-plugin"
mkdir -p "$shots"

# The vendor's side: the product with the fixture's key, a licence for one machine, a server.
install -m 600 "$source/tests/fixtures/keys/rsa1024.private" "$home/product.private"
"$unlockd" product add --db "$home/licences.db" --product com.example.synth --private-key "$home/product.private"
printf 'pw-secret\n' | "$unlockd" licence add --db "$home/licences.db" --product com.example.synth \
    --email ann@example.com --user "Ann Example" --machines 1
# Started as root, the server runs its network side as the tests' user, whose the database and its
# folder must be; the key stays root's.
. "$source/tests/network_user.sh"
network_user=$(test_network_user)
options=()
if [ -n "$network_user" ]; then
    chown "$network_user:" "$home" "$home"/licences.db*
    options=(--network-user "$network_user")
fi
"$unlockd" serve --db "$home/licences.db" --listen 127.0.0.1:0 "${options[@]}" 2> "$home/server.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on" "$home/server.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$home/server.log")
[ -n "$port" ] || fail "the server did not start: $(cat "$home/server.log")"

# A display of its own, chosen by Xvfb.
exec 3> "$home/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n 1 "$home/display")
exec 3>&-

export HOME=$home UNLOCK_EXAMPLE_SERVER=http://127.0.0.1:$port UNLOCK_EXAMPLE_STATE=$home/licence
export UNLOCK_EXAMPLE_PUBLIC_KEY=$(cat "$source/tests/fixtures/keys/rsa1024.public")

start() {
    "$standalone" > "$home/plugin.log" 2>&1 &
    plugin=$!
    window=
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --name 'Unlock Plugin' 2> /dev/null | head -n 1) && [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || fail "no window: $(cat "$home/plugin.log")"
    sleep 1 # the first paint; nothing here moves a clock
}

shot() { xwd -root -silent | xwdtopnm 2> /dev/null | pnmtopng > "$shots/$1.png"; }

# The editor's field at (x, y) from the top left of its content; the window's own title bar above it.
click() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + $1)) $((Y + $2)) click 1
    sleep 0.2
}

# Each line: an instance's block, then the second's again after the first is destroyed.
played() {
    local heard
    heard=$("$host" "$vst3" 2> "$home/host.log" | tr '\n' ' ') || fail "the host failed: $(cat "$home/host.log")"
    [ "$heard" = "$1" ] || fail "the host heard '$heard', not '$1': $(cat "$home/host.log")"
}

[ -n "$vst3" ] && [ -n "$host" ] || fail "no VST3 or no host under $build"
played "silent silent silent "

start
shot plugin-locked
click 245 69
xdotool type --delay 20 ann@example.com
xdotool key Tab
xdotool type --delay 20 pw-secret
xdotool key Return
for _ in $(seq 100); do grep -q ' unlocked$' "$home/server.log" && break; sleep 0.1; done
grep -q 'email="ann@example.com".* unlocked$' "$home/server.log" || fail "not unlocked: $(cat "$home/server.log")"
sleep 1
shot plugin-unlocked
[ -s "$home/licence" ] || fail "no state saved"
kill "$plugin"; wait "$plugin" 2> /dev/null || true; plugin=

# The next start reads the state: unlocked, one machine on the licence.
start
shot plugin-unlocked-again
machines=$("$unlockd" machine list --db "$home/licences.db" --product com.example.synth --email ann@example.com |
           tail -n +2 | wc -l)
[ "$machines" = 1 ] || fail "$machines machines recorded"
kill "$plugin"; wait "$plugin" 2> /dev/null || true; plugin=
played "sound sound sound "
echo "plugin_example_test: passed"
