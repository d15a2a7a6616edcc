#!/usr/bin/env bash
# Tests the package on a new Debian 12: packs this build's .deb and the previous release's, and runs
# package_fresh_test.sh with both in ../shared/tools/fresh-debian. As root, from the checkout:
#   tests/package_fresh.sh [BUILD_DIR]          (default: build; FRESH_DEBIAN names the tool)
# The previous release is built once from its commit's files (git archive, so that no worktree or tag
# is needed) and kept in BUILD_DIR/previous-release.
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
cd "$(dirname "$0")/.."
fresh=${FRESH_DEBIAN:-../shared/tools/fresh-debian}
# 1.0.0, the release before this one; a new release puts its own commit (or tag) here.
previous=e61a251
old=$build/previous-release/$previous
debs=$build/fresh-debs
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}

if ! ls "$old"/rsahex_*.deb > /dev/null 2>&1; then
    echo "package fresh: building the previous release, $previous" >&2
    rm -rf "$old" && mkdir -p "$old/source"
    git archive "$previous" | tar -x -C "$old/source"
    cmake -S "$old/source" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DRSAHEX_BUILD_TESTS=OFF > "$old/build.log"
    cmake --build "$old/build" >> "$old/build.log"
    (cd "$old" && cpack -G DEB --config "$old/build/CPackConfig.cmake" >> "$old/build.log")
fi

rm -rf "$debs" && mkdir -p "$debs"
(cd "$debs" && cpack -G DEB --config "$build/CPackConfig.cmake" > /dev/null)
new=$(ls "$debs"/rsahex_*.deb)
for deb in "$old"/rsahex_*.deb; do cp "$deb" "$debs/previous-$(basename "$deb")"; done

# fresh-debian runs a clone of the checkout's commit: the test and the README are what is committed.
FRESH_DEBIAN_FILES="$new $(ls "$debs"/previous-rsahex_*.deb)" "$fresh" . -- tests/package_fresh_test.sh
