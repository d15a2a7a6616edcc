#!/usr/bin/env bash
# Tests the package on a new Debian 12: packs this build's .deb and the previous release's, and runs
# package_fresh_test.sh with both in ../shared/tools/fresh-debian. As root, from the checkout:
#   tests/package_fresh.sh [BUILD_DIR]          (FRESH_DEBIAN names the tool)
# With no BUILD_DIR, the installed programs alone are built, as the package has them, in build-package.
# The previous release is built once from its commit's files (git archive, so that no worktree or tag
# is needed) and kept by its commit in RSAHEX_CACHE (default ~/.cache/rsahex), outside the checkout,
# so that a new clone on the same machine builds it no more.
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=${FRESH_DEBIAN:-../shared/tools/fresh-debian}
# 1.0.0, the release before this one; a new release puts its own commit (or tag) here.
previous=e61a251
cache=${RSAHEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rsahex}
old=$cache/previous-release/$(git rev-parse "$previous^{commit}")
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

if [ $# -gt 0 ]; then
    build=$(realpath "$1")
else
    build=$(realpath build-package)
    scripts/install-deps >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRSAHEX_BUILD_TESTS=OFF -DRSAHEX_BUILD_BENCHMARKS=OFF > /dev/null
    cmake --build "$build" > "$build/build.log" || { tail -40 "$build/build.log" >&2; exit 1; }
fi

debs=$build/fresh-debs

if ! ls "$old"/rsahex_*.deb > /dev/null 2>&1; then
    echo "package fresh: building the previous release, $previous" >&2
    rm -rf "$old" && mkdir -p "$old/source"
    git archive "$previous" | tar -x -C "$old/source"
    cmake -S "$old/source" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DRSAHEX_BUILD_TESTS=OFF > "$old/build.log"
    cmake --build "$old/build" >> "$old/build.log"
    (cd "$old" && cpack -G DEB --config "$old/build/CPackConfig.cmake" >> "$old/build.log")
    # The build is not needed once packed; the package is what is kept.
    rm -rf "$old/build" "$old/source"
fi

rm -rf "$debs" && mkdir -p "$debs"
(cd "$debs" && cpack -G DEB --config "$build/CPackConfig.cmake" > /dev/null)
new=$(ls "$debs"/rsahex_*.deb)
for deb in "$old"/rsahex_*.deb; do cp "$deb" "$debs/previous-$(basename "$deb")"; done

# fresh-debian runs a clone of the checkout's commit: the test and the README are what is committed.
FRESH_DEBIAN_FILES="$new $(ls "$debs"/previous-rsahex_*.deb)" "$fresh" . -- tests/package_fresh_test.sh
