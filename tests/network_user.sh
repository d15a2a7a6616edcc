# The user that a server started as root by the shell tests runs its network side as, made when
# missing, as the C++ tests' helper makes it (tests/unlock_server_process.cpp).
# SPDX-License-Identifier: AGPL-3.0-or-later
# Sourced: test_network_user prints the name when run as root, and nothing otherwise.
test_network_user()
{
    [ "$(id -u)" = 0 ] || return 0
    local user=rsahex-tests
    if ! getent passwd "$user" > /dev/null; then
        # useradd run at once by several tests makes one user for each under the name: one at a time.
        flock /tmp/rsahex-tests-user.lock sh -c "getent passwd $user > /dev/null ||
            useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin $user"
    fi
    echo "$user"
}
