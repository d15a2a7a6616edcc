#!/usr/bin/env bash
# Installs the build into a scratch prefix and packs it as a .deb, then uses what was installed:
# install_test.sh BUILD_DIR SOURCE_DIR
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail()
{
    echo "install test: $1" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/prefix" > /dev/null
for f in bin/rsahex bin/rsahex-keypair bin/rsahex-keyfile bin/rsahex-unlockd; do
    [ -x "$work/prefix/$f" ] || fail "$f is not installed"
done
for page in rsahex rsahex-keyfile rsahex-keypair; do
    [ -f "$work/prefix/share/man/man1/$page.1" ] || fail "man $page finds no page"
done
[ -f "$work/prefix/share/man/man8/rsahex-unlockd.8" ] || fail "man rsahex-unlockd finds no page"
grep -q "^ExecStart=$work/prefix/bin/rsahex-unlockd serve " "$work/prefix/lib/systemd/system/rsahex-unlockd.service" \
    || fail "the service does not start the installed server: $(grep ExecStart "$work/prefix/lib/systemd/system/rsahex-unlockd.service")"

warnings=$(groff -man -ww -z "$work/prefix/share/man/man1/rsahex.1" "$work/prefix/share/man/man8/rsahex-unlockd.8" 2>&1)
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"

# The installed programs work on their own, with nothing on PATH.
install -m 600 "$source/tests/fixtures/keys/rsa512.private" "$work/synth.private"
env PATH=/usr/bin:/bin "$work/prefix/bin/rsahex-keyfile" --app a --email e --user u --machines m \
    --private-key "$work/synth.private" > "$work/a.key"
shown=$(env PATH=/usr/bin:/bin "$work/prefix/bin/rsahex-keyfile" --show "$work/a.key" \
    --public-key "$source/tests/fixtures/keys/rsa512.public")
[[ $shown == *'<key user="u" email="e" mach="m" app="a" date="'* ]] || fail "installed tools do not work: $shown"

# A vendor's product against the installed module: the example, on its own, finds it with
# find_package (rsahex) and links rsahex::unlocking.
cmake -S "$work/prefix/share/doc/rsahex/examples/unlock-example" -B "$work/example" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/example.log" 2>&1 \
    && cmake --build "$work/example" --parallel 3 >> "$work/example.log" 2>&1 \
    || fail "the example product does not build against the installed module: $(tail -20 "$work/example.log")"
[ -x "$work/example/unlock_example_artefacts/Release/Unlock Example" ] || fail "the example product was not built"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > /dev/null)
deb=$(ls "$work"/rsahex_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -v '/$' | sort | tr '\n' ' ')
[ "$contents" = "./etc/default/rsahex-unlockd ./usr/bin/rsahex ./usr/bin/rsahex-keyfile ./usr/bin/rsahex-keypair ./usr/bin/rsahex-unlockd ./usr/lib/systemd/system/rsahex-unlockd.service ./usr/share/doc/rsahex/README.md ./usr/share/doc/rsahex/changelog.gz ./usr/share/doc/rsahex/copyright ./usr/share/doc/rsahex/doc/api.md ./usr/share/doc/rsahex/doc/building.md ./usr/share/doc/rsahex/doc/deployment.md ./usr/share/doc/rsahex/doc/keys.md ./usr/share/doc/rsahex/doc/selling.md ./usr/share/doc/rsahex/doc/serving.md ./usr/share/doc/rsahex/examples/unlock-example/CMakeLists.txt ./usr/share/doc/rsahex/examples/unlock-example/Main.cpp ./usr/share/doc/rsahex/examples/unlock-plugin/CMakeLists.txt ./usr/share/doc/rsahex/examples/unlock-plugin/UnlockPlugin.cpp ./usr/share/man/man1/rsahex-keyfile.1.gz ./usr/share/man/man1/rsahex-keypair.1.gz ./usr/share/man/man1/rsahex.1.gz ./usr/share/man/man8/rsahex-unlockd.8.gz ./usr/share/rsahex/cmake/rsahexConfig.cmake ./usr/share/rsahex/cmake/rsahexConfigVersion.cmake ./usr/share/rsahex/modules/rsahex_unlocking/gui/rsahex_ActivationComponent.cpp ./usr/share/rsahex/modules/rsahex_unlocking/gui/rsahex_ActivationComponent.h ./usr/share/rsahex/modules/rsahex_unlocking/licence/rsahex_LicenceStatus.cpp ./usr/share/rsahex/modules/rsahex_unlocking/licence/rsahex_LicenceStatus.h ./usr/share/rsahex/modules/rsahex_unlocking/rsahex_unlocking.cpp ./usr/share/rsahex/modules/rsahex_unlocking/rsahex_unlocking.h " ] \
    || fail "the package holds: $contents"

# Debian's own checks of a package: no error, no warning, and no program less hardened than Debian's own
# (lintian says that in tags of information alone).
tags=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: |: hardening-' || true)
[ -z "$tags" ] || fail "lintian finds: $tags"

# One release everywhere: the changelog's newest entry, read by dpkg's own parser, names the version
# of the package, of the server, of the man pages and of the build.
release=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
[ "$(dpkg-deb -f "$deb" Version)" = "$release" ] || fail "the package is $(dpkg-deb -f "$deb" Version), not $release"
[ "$("$work/prefix/bin/rsahex-unlockd" --version)" = "rsahex-unlockd $release" ] \
    || fail "rsahex-unlockd --version says: $("$work/prefix/bin/rsahex-unlockd" --version 2>&1)"
grep -qx "CMAKE_PROJECT_VERSION:STATIC=$release" "$build/CMakeCache.txt" || fail "the build is of another version than $release"
for page in "$source/doc/rsahex.1" "$source/doc/rsahex-unlockd.8"; do
    grep -q "^\.TH .* \"rsahex $release\" " "$page" || fail "$page is not of $release: $(grep '^\.TH' "$page")"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/rsahex/changelog.gz | gzip -d | cmp -s - "$source/packaging/changelog" \
    || fail "the package's changelog is not packaging/changelog"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/rsahex/README.md | cmp -s - "$source/README.md" \
    || fail "the package's README is not README.md"

# The service's sandbox, as systemd itself rates it without running it.
mkdir -p "$work/root/lib/systemd/system"
cp "$work/prefix/lib/systemd/system/rsahex-unlockd.service" "$work/root/lib/systemd/system/"
rating=$(systemd-analyze security --offline=yes --root="$work/root" \
    "$work/root/lib/systemd/system/rsahex-unlockd.service" 2>&1 | sed -n 's/.*Overall exposure level for rsahex-unlockd.service: \([0-9.]*\).*/\1/p')
[ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit ! (r <= 2.5) }' \
    || fail "systemd rates the service's exposure ${rating:-unreadably}, above 2.5"

# The package makes the service's user when it is configured, and takes it away when purged; what it
# does on a machine is tested on a new Debian by package_fresh_test.sh.
dpkg-deb -e "$deb" "$work/control"
grep -q 'adduser --system --group --home "$state"' "$work/control/postinst" \
    || fail "the package's postinst makes no user"
grep -q 'deluser --system' "$work/control/postrm" || fail "the package's postrm leaves the user"
[ "$(cat "$work/control/conffiles")" = /etc/default/rsahex-unlockd ] \
    || fail "the package's conffiles are: $(cat "$work/control/conffiles")"

depends=$(dpkg-deb -f "$deb" Depends)
for d in $(echo "$depends" | tr ',|' '\n\n' | awk '{ print $1 }'); do
    case $d in
        openssl | mawk | awk | adduser | libc6 | libgcc-s1 | libssl3 | libstdc++6 | zlib1g) ;;
        # The unlock server: the two databases, libsodium and libargon2 for the passwords, libcurl for
        # its mail and libqrencode for the QR codes of its pages.
        libsqlite3-0 | libpq5 | libsodium23 | libargon2-1 | libcurl4 | libqrencode4) ;;
        *) fail "the package depends on $d, which nothing in it needs" ;;
    esac
done
