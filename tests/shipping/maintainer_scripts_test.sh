#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb's postinst and postrm, run against a stand-in udevadm that logs its calls: where udev
# runs they reload the rules and re-trigger the camera; where udevadm is missing or no udev daemon
# answers, and where udevadm fails, they do nothing more, print nothing and exit 0.
#
#   tests/shipping/maintainer_scripts_test.sh PACKAGING_DEBIAN_DIR
set -euo pipefail

dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A udevadm whose every call is logged; "ping" and "other" set how its ping and other calls end.
stub() { # PING OTHER
    mkdir -p "$work/bin"
    cat >"$work/bin/udevadm" <<EOF
#!/bin/sh
echo "\$*" >>"$work/calls"
case "\$*" in
*--ping*) echo "udevadm: ping says $1" >&2; [ "$1" = ok ] ;;
*) echo "udevadm: $2" >&2; [ "$2" = ok ] ;;
esac
EOF
    chmod +x "$work/bin/udevadm"
}

trigger='trigger --subsystem-match=usb --attr-match=idVendor=833c'
answering="control --ping
control --reload
$trigger"

# script, its argument, udevadm's ping and other calls (none: no udevadm), the calls expected.
while IFS='|' read -r script arg ping other expected; do
    rm -rf "${work:?}/bin" "$work/calls"
    # Only the stand-in on PATH: the scripts need nothing but the shell's builtins besides.
    [ "$ping" = none ] || stub "$ping" "$other"
    rc=0
    out=$(PATH=$work/bin /bin/sh "$dir/$script" "$arg" 2>&1) || rc=$?
    calls=$(cat "$work/calls" 2>/dev/null || true)
    expected=${expected//\\n/$'\n'}
    name="$script $arg (udevadm: ping $ping, others $other)"
    if [ "$rc" -ne 0 ] || [ -n "$out" ] || [ "$calls" != "$expected" ]; then
        printf 'FAIL %s: exit %s, output "%s", calls:\n%s\nexpected:\n%s\n' \
            "$name" "$rc" "$out" "$calls" "$expected"
        failed=1
    else
        echo "ok   $name"
    fi
done <<EOF
postinst|configure|ok|ok|${answering//$'\n'/\\n}
postinst|configure|ok|fail|${answering//$'\n'/\\n}
postinst|configure|fail|ok|control --ping
postinst|configure|none|none|
postinst|abort-upgrade|ok|ok|
postrm|remove|ok|ok|${answering//$'\n'/\\n}
postrm|purge|ok|fail|${answering//$'\n'/\\n}
postrm|remove|fail|ok|control --ping
postrm|remove|none|none|
postrm|upgrade|ok|ok|
EOF

exit "$failed"
