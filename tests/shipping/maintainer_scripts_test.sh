#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb's postinst and postrm, run against a stand-in udevadm (and chgrp) that logs its calls:
# where udev runs they reload the rules and re-trigger the camera, and the postrm gives the
# camera's node back to group root before udev handles it as newly added; where udevadm is missing
# or no udev daemon answers, and where udevadm fails, they do nothing more, print nothing and exit
# 0.
#
#   tests/shipping/maintainer_scripts_test.sh PACKAGING_DEBIAN_DIR
set -euo pipefail

dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A udevadm whose every call is logged; "ping" and "other" set how its ping and other calls end.
# When the others succeed, one camera is plugged in: a dry-run trigger lists it, and udevadm info
# names its node. chgrp logs its calls too, and fails when the others do.
stub() { # PING OTHER
    mkdir -p "$work/bin"
    cat >"$work/bin/udevadm" <<EOF
#!/bin/sh
echo "\$*" >>"$work/calls"
case "\$*" in
*--ping*) echo "udevadm: ping says $1" >&2; [ "$1" = ok ]; exit ;;
*) echo "udevadm: $2" >&2; [ "$2" = ok ] || exit 1 ;;
esac
case "\$*" in
*--dry-run*) echo $camera ;;
info*) echo $node ;;
esac
EOF
    cat >"$work/bin/chgrp" <<EOF
#!/bin/sh
echo "chgrp \$*" >>"$work/calls"
echo "chgrp: $2" >&2
[ "$2" = ok ]
EOF
    chmod +x "$work/bin/udevadm" "$work/bin/chgrp"
}

camera=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4
node=bus/usb/001/007
match='--subsystem-match=usb --attr-match=idVendor=833c'
answering="control --ping
control --reload
trigger $match"
# The postrm: the node back to group root, then the camera as newly added.
removing="control --ping
control --reload
trigger --dry-run --verbose $match
info --query=name --path=$camera
chgrp root /dev/$node
trigger --action=add $match"
# udevadm fails after the ping: no camera listed, no node to give back.
removing_failed="control --ping
control --reload
trigger --dry-run --verbose $match
trigger --action=add $match"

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
postrm|remove|ok|ok|${removing//$'\n'/\\n}
postrm|purge|ok|ok|${removing//$'\n'/\\n}
postrm|purge|ok|fail|${removing_failed//$'\n'/\\n}
postrm|remove|fail|ok|control --ping
postrm|remove|none|none|
postrm|upgrade|ok|ok|
EOF

exit "$failed"
