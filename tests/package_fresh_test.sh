#!/usr/bin/env bash
# The Debian package on a new Debian 12, as root: installed with apt, the documented service steps run as
# written, removed and purged; then the previous release installed, used, and upgraded with its data kept
# and its server restarted, removed and purged; no file left without an owner. Runs inside fresh-debian with
# the packages in /root (rsahex_VERSION_ARCH.deb and previous-rsahex_...deb): see package_fresh.sh.
# There is no systemd there: a stand-in systemctl runs the unit's ExecStart as its user with runuser, with the
# unit's environment and umask, so that the documents' "systemctl enable --now" and the package's scripts'
# calls do what they would do; the first round runs the scripts without systemd, the second as if it ran.
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
project=$(pwd)
user=rsahex-unlockd
state=/var/lib/rsahex-unlockd
keys=/etc/rsahex-unlockd/keys
unit=rsahex-unlockd.service
link=/etc/systemd/system/multi-user.target.wants/$unit
fake=/run/fake-systemd
work=$(mktemp -d)

fail()
{
    echo "package fresh test: $1" >&2
    [ ! -f $fake/log ] || { echo "--- the server's log:" >&2; cat $fake/log >&2; }
    exit 1
}

step()
{
    echo "package fresh test: $1" >&2
}

apt-get update -qq
apt-get install -y -qq curl > /dev/null

# The stand-in for systemd: enable, disable, start, stop, restart, is-enabled and is-active of the unit, every
# call written down; journalctl shows what the server wrote. Where systemctl would be, since dpkg runs the
# package's scripts with a PATH of its own.
[ ! -e /usr/bin/systemctl ] || fail "systemd is installed here"
mkdir -p $fake
cat > /usr/bin/systemctl << 'EOF'
#!/bin/bash
set -u
fake=/run/fake-systemd
words=() now=0
for a in "$@"; do
    case $a in
        --now) now=1 ;;
        -*) ;;
        *) words+=("${a%.service}") ;;
    esac
done
action=${words[0]:-} name=${words[1]:-}
echo "$action $name" >> $fake/calls
file=/lib/systemd/system/$name.service
link=/etc/systemd/system/multi-user.target.wants/$name.service

running()
{
    [ -f $fake/pid ] && kill -0 "$(cat $fake/pid)" 2> /dev/null
}

start()
{
    running && return 0
    [ -f "$file" ] || { echo "Unit $name.service not found." >&2; return 5; }
    declare -A env=()
    local line exec_start= runas=root key
    while IFS= read -r line; do
        case $line in
            Environment=*) line=${line#Environment=}; env[${line%%=*}]=${line#*=} ;;
            EnvironmentFile=*)
                line=${line#EnvironmentFile=}; line=${line#-}
                if [ -f "$line" ]; then
                    while IFS= read -r key; do
                        case $key in '' | '#'*) ;; *=*) env[${key%%=*}]=${key#*=} ;; esac
                    done < "$line"
                fi ;;
            ExecStart=*) exec_start=${line#ExecStart=} ;;
            User=*) runas=${line#User=} ;;
        esac
    done < "$file"
    # systemd's expansion: ${NAME} is one word, $NAME is split at blanks.
    local argv=() word w
    set -f
    for word in $exec_start; do
        if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
            for w in ${env[${BASH_REMATCH[1]}]:-}; do argv+=("$w"); done
        else
            while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
                word=${word//"${BASH_REMATCH[0]}"/${env[${BASH_REMATCH[1]}]:-}}
            done
            argv+=("$word")
        fi
    done
    set +f
    local settings=()
    for key in "${!env[@]}"; do settings+=("$key=${env[$key]}"); done
    local home
    home=$(getent passwd "$runas" | cut -d: -f6)
    local before
    before=$(grep -c "listening on" $fake/log 2> /dev/null || true)
    # The server keeps none of the caller's descriptors, which dpkg's or apt's pipes may be.
    (for fd in $(ls /proc/$BASHPID/fd); do [ "$fd" -le 2 ] || eval "exec $fd>&-"; done
     umask 077; cd /; exec runuser -u "$runas" -- env -i HOME="$home" PATH=/usr/bin:/bin "${settings[@]}" "${argv[@]}" \
        >> $fake/log 2>&1 < /dev/null) &
    echo $! > $fake/pid
    for _ in $(seq 100); do
        [ "$(grep -c "listening on" $fake/log)" -gt "${before:-0}" ] && return 0
        running || break
        sleep 0.1
    done
    echo "$name.service failed to start" >&2
    return 1
}

stop()
{
    running || return 0
    local outer server
    outer=$(cat $fake/pid)
    # runuser's child, the server itself, which it would otherwise kill after 2 s.
    server=$(grep -l "^PPid:[[:space:]]*$outer\$" /proc/[0-9]*/status 2> /dev/null | head -n 1 | cut -d/ -f3)
    kill -TERM "${server:-$outer}"
    for _ in $(seq 150); do kill -0 "$outer" 2> /dev/null || break; sleep 0.1; done
    rm -f $fake/pid
}

case $action in
    daemon-reload) ;;
    enable) mkdir -p "${link%/*}" && ln -sf "$file" "$link" && { [ $now = 0 ] || start; } ;;
    disable) rm -f "$link"; [ $now = 0 ] || stop ;;
    start) start ;;
    stop) stop ;;
    restart) stop; start ;;
    is-enabled) if [ -L "$link" ]; then echo enabled; else echo disabled; exit 1; fi ;;
    is-active) running ;;
    *) exit 0 ;;
esac
EOF
cat > /usr/bin/journalctl << 'EOF'
#!/bin/sh
cat /run/fake-systemd/log
EOF
chmod 755 /usr/bin/systemctl /usr/bin/journalctl

# The documented steps as a system service (the runnable block system-service), as root as they are
# written: a minimal Debian has no sudo.
. "$project/tests/runnable_blocks.sh"
commands=$(runnable_commands "$project" system-service)
[ "$(printf '%s\n' "$commands" | grep -c systemctl)" = 1 ] || fail "the documented service steps are: $commands"

# The server listens where the unit says, 127.0.0.1:8080, unless that port is taken on this machine,
# which shares the network with its host: then on another, as a vendor would set it.
free_port()
{
    local port=8080
    while (exec 3<> /dev/tcp/127.0.0.1/$port) 2> /dev/null; do port=$((20000 + RANDOM % 30000)); done
    [ $port = 8080 ] || echo "RSAHEX_UNLOCKD_LISTEN=127.0.0.1:$port" >> /etc/default/rsahex-unlockd
}

# The steps as the releases before this one documented them, whose service ran as its user alone and read
# the keys itself.
old_steps="install -d -o $user -g $user -m 700 $state/keys
install -o $user -m 600 synth.private $state/keys/
runuser -u $user -- rsahex-unlockd product add --db $state/licences.db --product com.example.synth --private-key $state/keys/synth.private
printf 'RSAHEX_UNLOCKD_OPTIONS=--behind-proxy 127.0.0.1\n' | tee -a /etc/default/rsahex-unlockd
systemctl enable --now rsahex-unlockd"

service_steps()
{
    local command steps=${1:-$commands}
    rm -rf "$work" && mkdir "$work"
    (cd "$work" && rsahex-keypair 2048 synth.public synth.private > /dev/null)
    while IFS= read -r command; do
        echo "+ $command" >&2
        [[ $command != *systemctl* ]] || free_port
        (cd "$work" && bash -euo pipefail -c "$command" > /dev/null) || fail "the step failed: $command"
    done <<< "$steps"
    runuser -u $user -- rsahex-unlockd licence add --db $state/licences.db --product com.example.synth \
        --email jo@example.com --machines 2 <<< "Jo's password" || fail "licence add failed"
}

unlock()
{
    local port reply
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' $fake/log | tail -n 1)
    reply=$(curl -sS --data-urlencode product=com.example.synth --data-urlencode email=jo@example.com \
        --data-urlencode "pw=Jo's password" --data-urlencode os=Linux --data-urlencode "mach=$1" \
        "http://127.0.0.1:$port/unlock") || fail "no answer on port $port"
    [[ $reply == *"<KEY>Keyfile for com.example.synth"* ]] || fail "the unlock of $1 got: $reply"
}

owner()
{
    stat -c '%U:%G %a' "$1"
}

unowned()
{
    find / -xdev \( -nouser -o -nogroup \) -print 2> /dev/null | head -n 20
}

removed_and_purged()
{
    local key=$1
    apt-get remove -y -qq rsahex > /dev/null || fail "remove failed"
    getent passwd $user > /dev/null || fail "remove took away the user"
    [ -f $state/licences.db ] && [ -f "$key" ] || fail "remove took away the data"
    [ -f /etc/default/rsahex-unlockd ] || fail "remove took away the settings"
    [ ! -e $link ] || fail "remove left the service enabled"

    apt-get purge -y -qq rsahex > /dev/null || fail "purge failed"
    ! getent passwd $user > /dev/null || fail "purge left the user"
    ! getent group $user > /dev/null || fail "purge left the group"
    [ ! -e $state ] || fail "purge left $state: $(ls -la $state)"
    [ ! -e ${keys%/*} ] || fail "purge left ${keys%/*}: $(ls -laR ${keys%/*})"
    [ ! -e /etc/default/rsahex-unlockd ] || fail "purge left /etc/default/rsahex-unlockd"
    [ -z "$(unowned)" ] || fail "purge left files without an owner: $(unowned)"
    [ -z "$(dpkg -l rsahex 2> /dev/null | grep '^.[^n]')" ] || fail "dpkg still knows rsahex: $(dpkg -l rsahex)"
}

cd /root
new=$(ls rsahex_*.deb)
old=$(ls previous-rsahex_*.deb)
release=$(dpkg-deb -f "$new" Version)

step "install $new, no systemd"
apt-get install -y -qq "./$new" > /dev/null || fail "apt-get install ./$new failed"
getent passwd $user > /dev/null || fail "no user $user"
[ "$(owner $state)" = "$user:$user 700" ] || fail "$state is $(owner $state)"
[ "$(owner $keys)" = "root:root 700" ] && [ "$(owner ${keys%/*})" = "root:root 755" ] || fail "$keys is $(owner $keys)"
dpkg-query -W -f='${Conffiles}\n' rsahex | grep -q ' /etc/default/rsahex-unlockd ' || fail "the settings are no conffile"
[ "$(rsahex-unlockd --version)" = "rsahex-unlockd $release" ] || fail "--version says $(rsahex-unlockd --version)"
[ -f /usr/share/doc/rsahex/copyright ] && [ -f /usr/share/doc/rsahex/README.md ] && zcat /usr/share/doc/rsahex/changelog.gz \
    | head -n 1 | grep -q "^rsahex ($release)" || fail "the documents are missing"

step "the README's service steps"
service_steps
unlock L1A2B3C4D5
grep -q 'machine="L1A2B3C4D5" unlocked$' $fake/log || fail "the unlock is not in the log"
[ "$(owner $keys/synth.private)" = "root:root 600" ] || fail "the key is $(owner $keys/synth.private)"
! grep -q "started without --keys" $fake/log || fail "the service started without its key folder: $(cat $fake/log)"
[ "$(owner $state/licences.db)" = "$user:$user 600" ] || fail "$state/licences.db is $(owner $state/licences.db)"
# The server as the unit starts it: the network side as the user, without capabilities; the signer root.
server=$(grep -l "^PPid:[[:space:]]*$(cat $fake/pid)\$" /proc/[0-9]*/status 2> /dev/null | head -n 1 | cut -d/ -f3 || true)
grep -q "^Uid:[[:space:]]*$(id -u $user)[[:space:]]" /proc/$server/status && grep -q "^CapEff:[[:space:]]*0*$" /proc/$server/status \
    || fail "the network side runs as: $(grep -E '^(Uid|CapEff)' /proc/$server/status)"
[ -L $link ] || fail "systemctl enable made no link"
# Without systemd, nothing stops the server but its administrator.
systemctl stop $unit

step "remove and purge, no systemd"
removed_and_purged $keys/synth.private

step "install $old, as if systemd ran"
mkdir -p /run/systemd/system
: > $fake/calls
: > $fake/log
apt-get install -y -qq "./$old" > /dev/null || fail "apt-get install ./$old failed"
# 1.0.0 left the state folder to systemd's StateDirectory=, made on the first start.
install -d -o $user -g $user -m 700 $state
service_steps "$old_steps"
unlock L1A2B3C4D5
before=$(cat $fake/pid)

step "upgrade to $new while it serves"
apt-get install -y -qq "./$new" > /dev/null < /dev/null || fail "the upgrade failed"
grep -qx "restart rsahex-unlockd" $fake/calls || fail "the upgrade did not restart the service: $(cat $fake/calls)"
[ "$(cat $fake/pid)" != "$before" ] && systemctl is-active $unit || fail "the service did not run again"
[ "$(rsahex-unlockd --version)" = "rsahex-unlockd $release" ] || fail "the upgrade left $(rsahex-unlockd --version)"
grep -q '^RSAHEX_UNLOCKD_OPTIONS=--behind-proxy 127.0.0.1$' /etc/default/rsahex-unlockd \
    || fail "the upgrade lost the vendor's settings: $(cat /etc/default/rsahex-unlockd)"
[ -z "$(ls /etc/default/rsahex-unlockd.* 2> /dev/null)" ] || fail "the upgrade left $(ls /etc/default/rsahex-unlockd.*)"
[ "$(owner $state)" = "$user:$user 700" ] || fail "after the upgrade $state is $(owner $state)"
[ "$(owner $state/keys/synth.private)" = "root:root 600" ] || fail "after the upgrade the key is $(owner $state/keys/synth.private)"
# The old settings name no key folder: the upgraded server serves, and says what that leaves open.
grep -q "started without --keys" $fake/log || fail "the upgraded server did not warn: $(cat $fake/log)"
unlock L1A2B3C4D5
unlock L2B3C4D5E6
machines=$(runuser -u $user -- rsahex-unlockd licence list --db $state/licences.db)
[[ $machines == *$'\t2/2\t'* ]] || fail "after the upgrade the licences are: $machines"

step "remove and purge, as if systemd ran"
: > $fake/calls
removed_and_purged $state/keys/synth.private
grep -qx "stop rsahex-unlockd" $fake/calls || fail "remove did not stop the service: $(cat $fake/calls)"
! systemctl is-active $unit || fail "the server still runs after remove"
step "purge, with a file of the user's elsewhere"
rm -rf /run/systemd/system
apt-get install -y -qq "./$new" > /dev/null || fail "apt-get install ./$new failed"
install -d -o $user -g $user -m 700 /srv/licence-backups
apt-get purge -y -qq rsahex > "$work/purge.log" 2>&1 || fail "purge failed: $(cat "$work/purge.log")"
getent passwd $user > /dev/null || fail "purge took away the user who owns /srv/licence-backups"
grep -q "the user $user still owns /srv/licence-backups" "$work/purge.log" || fail "purge said: $(cat "$work/purge.log")"
[ ! -e $state ] && [ -z "$(unowned)" ] || fail "purge left $(ls -d $state 2> /dev/null) $(unowned)"
rm -rf /srv/licence-backups "$work"
step "passed"
