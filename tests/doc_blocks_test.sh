#!/usr/bin/env bash
# Runs the runnable blocks of README.md and doc/*.md (see runnable_blocks.sh) that no other test runs, from
# the checkout as written, each in a home folder of its own; only the build folder is the one under test.
# A sh block must succeed; a console block is a transcript, each "$ " line a command and the lines after it
# its exact standard output. A block that another test runs must name that test (or CI, which must run
# each of its commands as written), and every block that the tests ask for must be there. doc_blocks_test.sh BUILD_DIR SOURCE_DIR
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
. "$source/tests/runnable_blocks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail()
{
    echo "doc blocks test: $1" >&2
    failed=1
}

index=$(runnable_index "$source") || { echo "doc blocks test: the markers are broken" >&2; exit 1; }
[ -n "$index" ] || { echo "doc blocks test: found no runnable block" >&2; exit 1; }

# Every block that a test runs is still where that test looks, whatever file it has moved to.
for test in "$source"/tests/*.sh; do
    for name in $(grep -o 'runnable_\(text\|commands\) "\$[a-z]*" [a-z0-9-]*' "$test" | awk '{ print $3 }'); do
        printf '%s\n' "$index" | cut -f 2 | grep -qx -- "$name" \
            || fail "${test#"$source"/} runs the block '$name', which README.md and doc/*.md no longer mark"
    done
done

run_console()
{
    local where=$1 text=$2 home=$3 command= expected= line
    # Each command with the output written after it, then the next.
    check()
    {
        [ -n "$command" ] || return 0
        local got
        got=$(cd "$source" && HOME=$home bash -o pipefail -c "${command//build\//$build/}") \
            || { fail "$where: '$command' failed"; return 0; }
        [ "$got" = "$expected" ] || fail "$where: '$command' printed '$got', not '$expected' as written"
    }
    while IFS= read -r line; do
        if [[ $line == '$ '* ]]; then
            check
            command=${line#'$ '} expected=
        else
            expected+=${expected:+$'\n'}$line
        fi
    done <<< "$text"
    check
}

declare -A ran
while IFS=$'\t' read -r where name fence runner; do
    # Blocks of one name are run together, as one, and checked once.
    [ -z "${ran[$name]:-}" ] || continue
    ran[$name]=1
    # A test runs its blocks by name; CI runs the quick start's commands as they are written.
    if [ -n "$runner" ]; then
        [ -f "$source/$runner" ] || { fail "$where: the block '$name' is run by $runner, which is not there"; continue; }
        grep -q -- "runnable_[a-z]* \"\$[a-z]*\" $name\b" "$source/$runner" && continue
        while IFS= read -r command; do
            command=${command%%#*} command=${command%"${command##*[! ]}"}
            grep -qxF -- "$command" <(sed 's/^ *//' "$source/$runner") \
                || fail "$where: the block '$name' is run by $runner, which does not run '$command'"
        done < <(runnable_commands "$source" "$name")
        continue
    fi
    home=$work/$name
    mkdir -p "$home"
    text=$(runnable_text "$source" "$name")
    echo "+ $where: $name"
    case $fence in
        console) run_console "$where" "$text" "$home" ;;
        sh)
            (cd "$source" && HOME=$home bash -euo pipefail -c "${text//build\//$build/}") < /dev/null \
                || fail "$where: the block '$name' failed"
            ;;
        *) fail "$where: a runnable block is sh or console, not '$fence'" ;;
    esac
done <<< "$index"

exit "$failed"
