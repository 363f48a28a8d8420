#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# --help, the README and the manual page tell the same story: the same exit statuses (all three),
# the same standard output lines and the same diagnostics (README and manual page), and --help and
# the manual page name the output directory the binary was built with. An empty OUTPUT_DIR is a
# build that finds it when it runs: --help names the caller's own, /tmp/usb_series-$(id -u)/series,
# and the manual page /tmp/usb_series-UID/series.
#
#   tests/shipping/docs_agree.sh TOOL README MANPAGE OUTPUT_DIR
#
# A status, line or message that one of them gains or loses fails the test, with the difference.
set -euo pipefail

tool=$1 readme=$2 manpage=$3 output_dir=$4
failed=0

# Prints the lines of a Markdown or roff section: from the heading matching $2 to the next heading
# of the same kind.
section() { # FILE HEADING-REGEX
    awk -v start="$2" '
        found && (/^#/ || /^\.SH/) { exit }
        $0 ~ start { found = 1; next }
        found' "$1"
}

# The first cell of each row of a Markdown table, header and rule left out.
first_cells() {
    awk -F'|' '/^\|/ && !/^\|[-| ]*$/ { if (rows++) print $2 }'
}

# Each tag of a roff .TP list (the line after .TP, and after each .TQ that adds a tag to the same
# paragraph), font macros, escapes and quotes removed.
tp_tags() {
    awk '
        tag { print; tag = 0; next }
        /^\.T[PQ]/ { tag = 1 }' |
        sed -E 's/^\.[A-Z]+ //; s/\\f[BIRP]//g; s/\\-/-/g; s/\\ / /g; s/"//g'
}

# Reduces a message to its fixed start: the text before its first colon, less the placeholders and
# values that end it (833c:PPPP, DIR/fNN.bin, VID:PID, …).
message_key() {
    sed -E 's/:.*//; s/^ +//' | awk '{
        n = NF
        while (n > 1 && ($n ~ /[0-9\/.…]/ || $n ~ /^[A-Z:]+$/)) n--
        out = $1
        for (i = 2; i <= n; i++) out = out " " $i
        print out }'
}

# Reduces a standard output line to its first word: "no", "FFC", "saved".
line_key() {
    sed -E 's/^ *([A-Za-z]+).*/\1/'
}

compare() { # WHAT NAME-A LIST-A NAME-B LIST-B
    local a b
    a=$(sort -u <<<"$3")
    b=$(sort -u <<<"$5")
    if [ -z "$a" ] || [ -z "$b" ]; then
        echo "FAIL $1: nothing found in $([ -z "$a" ] && echo "$2" || echo "$4")"
        failed=1
    elif [ "$a" != "$b" ]; then
        echo "FAIL $1 differ between $2 and $4:"
        diff <(echo "$a") <(echo "$b") | sed -n "s/^</  only in $2:/p; s/^>/  only in $4:/p"
        failed=1
    else
        echo "ok   $1 ($2, $4): $(tr '\n' ',' <<<"$a" | sed 's/,$//; s/,/, /g')"
    fi
}

help=$("$tool" --help | tr -d '\r')

# Exit statuses.
help_status=$(awk '/^Exit status:/ { found = 1; next } found && /^  [0-9]/ { print $1 }' <<<"$help")
readme_status=$(section "$readme" '^### Exit status' | first_cells | tr -d ' ')
man_status=$(section "$manpage" '^\.SH "?EXIT STATUS' | tp_tags)
compare "exit statuses" "--help" "$help_status" README "$readme_status"
compare "exit statuses" README "$readme_status" "manual page" "$man_status"

# Standard output lines: README's table, the manual page's OUTPUT list.
readme_lines=$(section "$readme" '^## What it prints' | first_cells |
    awk -F'`' '{ for (i = 2; i <= NF; i += 2) print $i }' | line_key)
man_lines=$(section "$manpage" '^\.SH OUTPUT' | tp_tags | line_key)
compare "standard output lines" README "$readme_lines" "manual page" "$man_lines"

# Diagnostics: the first message of each troubleshooting row and every further one with a colon
# (the hints); the manual page's DIAGNOSTICS list.
readme_messages=$(section "$readme" '^### Troubleshooting' | first_cells |
    awk -F'`' '{ print $2; for (i = 4; i <= NF; i += 2) if ($i ~ /:/) print $i }' | message_key)
man_messages=$(section "$manpage" '^\.SH DIAGNOSTICS' | tp_tags | message_key)
compare "diagnostics" README "$readme_messages" "manual page" "$man_messages"

# The output directory the binary was built with, on a line of its own.
for where in "--help" "manual page"; do
    text=$help want=$output_dir
    [ "$where" = "--help" ] || text=$(sed 's/\\-/-/g; s/\\e/\\/g; s/\\(dq/"/g; s/^\.I "\(.*\)"$/  \1/' "$manpage")
    if [ -z "$output_dir" ]; then
        want=/tmp/usb_series-UID/series
        [ "$where" != "--help" ] || want=/tmp/usb_series-$(id -u)/series
    fi
    if grep -qxF -- "  $want" <<<"$text"; then
        echo "ok   $where names the output directory $want"
    else
        echo "FAIL $where does not name the output directory $want"
        failed=1
    fi
done

exit "$failed"
