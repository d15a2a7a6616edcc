#!/usr/bin/env bash
# Runs the documented key-file workflow (the runnable blocks key-file-workflow) from the checkout, every
# command as written, with a home folder of its own; only the build folder is the one under test.
# readme_workflow_test.sh BUILD_DIR SOURCE_DIR
# SPDX-License-Identifier: AGPL-3.0-or-later
set -euo pipefail
build=$1 source=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# The workflow's commands, wherever the documents now hold them.
. "$source/tests/runnable_blocks.sh"
commands=$(runnable_commands "$source" key-file-workflow)

[ "$(printf '%s\n' "$commands" | wc -l)" -ge 5 ] || { echo "readme workflow test: found no workflow" >&2; exit 1; }

cd "$source"
while IFS= read -r command; do
    command=${command//build\//$build/}
    echo "+ $command"
    HOME=$home bash -euo pipefail -c "$command"
done <<< "$commands"

shown=$(HOME=$home "$build/rsahex-keyfile" --show "$home/rsahex-keys/jo.key" --public-key "$home/rsahex-keys/synth.public")
[[ $shown == *'<key user="Jo Bloggs" email="jo@example.com" mach="M1,M2" app="com.example.synth" date="'* ]] \
    || { echo "readme workflow test: the key file shows as: $shown" >&2; exit 1; }
[ "$(stat -c %a "$home/rsahex-keys/synth.private")" = 600 ] || { echo "readme workflow test: the private key is not 0600" >&2; exit 1; }
