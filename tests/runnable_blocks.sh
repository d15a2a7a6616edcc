# The blocks of README.md and doc/*.md that are marked runnable, for the tests that run them (sourced).
# A marked block is a fenced block (indented or not) right after a line of its own that GitHub does not show:
#     <!-- runnable: NAME -->                        run by tests/doc_blocks_test.sh as it stands
#     <!-- runnable: NAME, run by tests/FILE -->     run by that test, which also checks what it did
# Several blocks may share a name; they are taken in the order of README.md, then doc/*.md by name.
# SPDX-License-Identifier: AGPL-3.0-or-later

runnable_documents()
{
    local source=$1
    printf '%s\n' "$source/README.md"
    ls "$source"/doc/*.md 2> /dev/null | LC_ALL=C sort
}

# runnable_index SOURCE_DIR: one line a marked block, "FILE:LINE<tab>NAME<tab>FENCE<tab>RUNNER" (RUNNER empty
# for the generic test). A marker not followed by a fence, or a block without its end, fails.
runnable_index()
{
    local source=$1 file
    while IFS= read -r file; do
        awk -v file="${file#"$source"/}" '
            marked {
                if ($0 !~ /^ *```/) { print file ":" NR ": a runnable marker is not followed by a block" > "/dev/stderr"; bad = 1 }
                else { fence = $0; sub (/^ *```/, "", fence); print file ":" NR "\t" name "\t" fence "\t" runner; open = 1 }
                marked = 0; next
            }
            open && /^ *```$/ { open = 0; next }
            open { next }
            /^ *<!-- runnable: .* -->$/ {
                spec = $0; sub (/^ *<!-- runnable: /, "", spec); sub (/ -->$/, "", spec)
                name = spec; runner = ""
                at = index (spec, ", run by ")
                if (at) { name = substr (spec, 1, at - 1); runner = substr (spec, at + 9) }
                if (name !~ /^[a-z0-9-]+$/) { print file ":" NR ": a runnable block needs a name of a-z, 0-9 and -" > "/dev/stderr"; bad = 1 }
                marked = 1
            }
            END {
                if (marked || open) { print file ": a runnable block has no end" > "/dev/stderr"; bad = 1 }
                exit bad
            }
        ' "$file" || return 1
    done < <(runnable_documents "$source")
}

# runnable_text SOURCE_DIR NAME: the text of every block named NAME, as written; fails when there is none,
# so that a block moved or renamed fails its test instead of leaving it nothing to run.
runnable_text()
{
    local source=$1 name=$2 file found=0 text
    while IFS= read -r file; do
        text=$(awk -v name="$name" '
            # A block in a list is indented: its lines are taken without the indentation of its fence.
            open && /^ *```$/ { open = 0; next }
            open { line = $0; if (substr (line, 1, indent) ~ /^ *$/) line = substr (line, indent + 1); print line; next }
            marked && /^ *```/ { open = 1; indent = match ($0, /[^ ]/) - 1 }
            { spec = $0; sub (/^ */, "", spec)
              marked = (spec == "<!-- runnable: " name " -->" || index (spec, "<!-- runnable: " name ", run by ") == 1) }
        ' "$file")
        [ -z "$text" ] || { printf '%s\n' "$text"; found=1; }
    done < <(runnable_documents "$source")
    [ "$found" = 1 ] || { echo "no runnable block '$name' in README.md or doc/*.md" >&2; return 1; }
}

# runnable_commands SOURCE_DIR NAME: the same blocks' commands, one a line, a line ending in a backslash
# joined to the next; blank lines and lines of comment alone are left out.
runnable_commands()
{
    local text
    text=$(runnable_text "$1" "$2") || return 1
    printf '%s\n' "$text" | sed -e ':a' -e '/\\$/N; s/\\\n */ /; ta' | grep -v -e '^ *$' -e '^ *#' || true
}
