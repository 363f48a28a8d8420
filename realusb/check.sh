# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The host's checks of a scenario's artefacts, sourced by scripts/realusb, which sets $out (the
# scenario's folder) and $tools (the helper programs' build). Each check prints what is wrong; a
# scenario passes when its check() printed nothing.
# shellcheck disable=SC2154 # out and tools: set by scripts/realusb

SETUP_1=6bb6b66b SETUP_2=6cb6b66b SETUP_3=6fb6b66b
# shellcheck disable=SC2034 # FFC_1: named as FFC_$argument
FFC_0=72b6b66b00000000 FFC_1=72b6b66b01000000
BEGIN=73b6b66b END=74b6b66b

# The promises shared with the C++ oracles (tests/support/promised.h), generated into the helpers'
# build (realusb/CMakeLists.txt): PROMISED_FRAMES, PROMISED_FFC_FRAMES, PROMISED_FFC_ARGUMENTS.
# shellcheck source=/dev/null
. "$tools/promised.sh"

# The argument of the capture's FFC that goes before frame N is saved; false when none does.
ffc_before() { # N
    local i
    for i in "${!PROMISED_FFC_FRAMES[@]}"; do
        ((PROMISED_FFC_FRAMES[i] == $1)) && echo "${PROMISED_FFC_ARGUMENTS[i]}" && return 0
    done
    return 1
}

problem() { # TEXT
    echo "$*"
}

expect_eq() { # WHAT GOT WANT
    [ "$2" = "$3" ] || problem "$1: got '$2', want '$3'"
}

# The text of an artefact, "" when missing; the terminal's CRs dropped.
artefact() { # NAME
    [ -f "$out/$1" ] && tr -d '\r' <"$out/$1"
}

expect_status() { # N
    expect_eq "exit status" "$(artefact status)" "$1"
}

# Standard output must be exactly TEXT (a newline ends every line).
expect_stdout() { # TEXT
    [ "$(artefact stdout)" = "$1" ] ||
        problem "standard output differs:$(diff <(echo "$1") <(artefact stdout) | head -8 | sed 's/^/ | /')"
}

expect_stderr() { # TEXT
    [ "$(artefact stderr)" = "$1" ] ||
        problem "standard error differs:$(diff <(echo "$1") <(artefact stderr) | head -8 | sed 's/^/ | /')"
}

# The progress lines of a run whose first N reads brought frames 0, 1, 2, ...
saved_lines() { # N
    local i argument
    for ((i = 0; i < $1; i++)); do
        if argument=$(ffc_before "$i"); then echo "  FFC($argument) at frame $i"; fi
        echo "saved f$(printf %02d "$i") cnt=$i type=$((i % 4))"
    done
}

# What a run that saved all 45 frames shows: exit 0, the 49 progress lines, nothing on standard
# error, the frame files as the camera sent them.
expect_whole_series() {
    expect_status 0
    expect_stdout "$(saved_lines "$PROMISED_FRAMES")"
    expect_stderr ""
    expect_frames "0-$((PROMISED_FRAMES - 1))"
}

# The frame files the guest copied out: byte-exact, one per counter, nothing else.
expect_frames() { # [COUNTERS]
    local report
    report=$("$tools/realusb_frames" "$out/frames" "$@") || problem "frame files: $report"
}

# What the bus carried, from the usbmon text trace: one line per transfer the host submitted,
#   <submitted µs> <completed µs> <status> <length> <call>
# where call is "set_configuration N", "clear_halt 0xEP", "control SETUP", "out HEX" or "in 0xEP".
# A transfer still pending when the trace ended shows "-" for its completion.
usbmon_transfers() {
    awk '
    function call(t,    kind, ep, setup, data, i) {
        split($4, a, ":"); kind = a[1]; ep = a[4] + 0
        if (kind == "Co" || kind == "Ci") {
            setup = $6 " " $7 " " $8 " " $9 " " $10
            if ($6 == "00" && $7 == "09") return "set_configuration " ($8 + 0)
            if ($6 == "02" && $7 == "01" && $8 == "0000") return "clear_halt 0x" substr($9, 3)
            return "control " setup
        }
        if (kind == "Bo") {
            data = ""
            for (i = 8; i <= NF; i++) data = data $i
            return "out " data
        }
        if (kind == "Bi") return sprintf("in 0x%02x", 128 + ep)
        return kind " " ep
    }
    { split($4, address, ":") }
    address[3] == "001" { next } # the root hub: ports changing as cameras come and go
    $3 == "S" { n++; order[n] = $1; start[$1] = $2; text[$1] = call(); done[$1] = "-"; st[$1] = "-"; len[$1] = "-"; slot[$1] = n }
    $3 == "C" && ($1 in slot) { done[$1] = $2; st[$1] = $5; len[$1] = $6 }
    $3 == "C" && ($1 in slot) { line[slot[$1]] = start[$1] " " done[$1] " " st[$1] " " len[$1] " " text[$1]; delete slot[$1] }
    END {
        for (k in slot) line[slot[k]] = start[k] " - - - " text[k]
        for (i = 1; i <= n; i++) print line[i]
    }' "$out/usbmon.txt"
}

# The calls alone, in order.
usbmon_calls() {
    usbmon_transfers | cut -d' ' -f5-
}

# What camera N recorded it was asked after the kernel enumerated it (descriptors read, then
# configuration 1 set: the kernel's own choice) and tcpdump read its descriptors again, in the
# same words: set_configuration N, clear_halt 0xEP, out HEX, in 0xEP, and any other request by its
# name. A read the host gave up on (unlink) and the camera's own vanishing are not requests.
record_calls() { # N
    awk '/^#/ || $3 == "unlink" || $3 == "vanished" { next }
    !enumerated { if ($3 == "set_configuration") enumerated = 1; next }
    $3 == "get_descriptor" && !asked { next } # tcpdump (libpcap) reads them as it starts recording
    { asked = 1 }
    $3 == "set_configuration" { sub("value=", "", $4); print "set_configuration " $4; next }
    $3 == "clear_halt" { sub("ep=", "", $4); print "clear_halt " $4; next }
    $3 == "out" { for (i = 4; i <= NF; i++) if ($i ~ /^data=/) { sub("data=", "", $i); print "out " $i } next }
    $3 == "in" { sub("ep=", "", $4); print "in " $4; next }
    { print $3 }' "$out/camera-$1.rec"
}

# TEXT N times, without separator.
repeat() { # TEXT N
    local i
    for ((i = 0; i < $2; i++)); do printf %s "$1"; done
}

# The calls of a run whose frame reads went as STEPS, a letter each (blanks are ignored): f brought
# the next frame, s STALLed (the tool clears the halt on 0x81), - brought no frame; after the
# configuration calls given. The capture's FFCs go before their frames are saved.
run_calls_of() { # STEPS [CONFIGURATION CALL]...
    local steps=${1// /} i kept=0 argument ffc
    shift
    for i in "$@"; do echo "$i"; done
    for i in "$SETUP_1" "$SETUP_2" "$SETUP_3" "$FFC_0" "$FFC_0" "$BEGIN"; do
        printf 'out %s\nin 0x82\n' "$i"
    done
    for ((i = 0; i < ${#steps}; i++)); do
        echo "in 0x81"
        case ${steps:i:1} in
        f)
            if argument=$(ffc_before "$kept"); then
                ffc=FFC_$argument
                printf 'out %s\nin 0x82\n' "${!ffc}"
            fi
            kept=$((kept + 1))
            ;;
        s) echo "clear_halt 0x81" ;;
        esac
    done
    printf 'clear_halt 0x03\nclear_halt 0x82\nout %s\nin 0x82\n' "$END"
}

# The calls of a run whose first FRAMES reads brought frames and which made READS reads in all.
run_calls() { # FRAMES READS [CONFIGURATION CALL]...
    local steps
    steps=$(repeat f "$1")$(repeat - $(($2 - $1)))
    shift 2
    run_calls_of "$steps" "$@"
}

# Both the bus and camera N's record (1 unless given) must show exactly these calls, one a line.
expect_calls() { # TEXT [N]
    local camera=${2:-1}
    [ "$(usbmon_calls)" = "$1" ] ||
        problem "the bus carried other calls:$(diff <(echo "$1") <(usbmon_calls) | head -8 | sed 's/^/ | /')"
    [ "$(record_calls "$camera")" = "$1" ] ||
        problem "camera $camera recorded other calls:$(diff <(echo "$1") <(record_calls "$camera") | head -8 | sed 's/^/ | /')"
}

# A run stopped while its read after frame N-1 was under way, or just before it: either is right.
expect_stopped_calls() { # FRAMES [CONFIGURATION CALL]...
    local frames=$1
    shift
    if [ "$(usbmon_calls)" = "$(run_calls "$frames" "$frames" "$@")" ]; then
        expect_calls "$(run_calls "$frames" "$frames" "$@")"
    else
        expect_calls "$(run_calls "$frames" $((frames + 1)) "$@")"
    fi
    expect_quiet "out $END" 1 100
}

# What interrupt_after_five_frames leaves: exit status 130, frames 0 to 4 saved and said.
expect_interrupted_after_five_frames() {
    expect_status 130
    expect_stdout "$(saved_lines 5)"
    expect_frames 0-4
}

# The quiet time on the bus before the Nth transfer whose call is CALL (counting from 1): from the
# completion of the transfer before it to its submission, in ms.
quiet_before() { # CALL N
    usbmon_transfers | awk -v call="$1" -v nth="$2" '{
        c = $5; for (i = 6; i <= NF; i++) c = c " " $i
        if (c == call && ++seen == nth) { printf "%d\n", ($1 - previous) / 1000; exit }
        previous = $2 }'
}

expect_quiet() { # CALL N AT_LEAST_MS
    local ms
    ms=$(quiet_before "$1" "$2")
    { [ -n "$ms" ] && [ "$ms" -ge "$3" ]; } || problem "pause before '$1' #$2: ${ms:-none} ms, want >= $3 ms"
}

# Mode, owner and group of the device node, as the guest noted them (ls -l style).
expect_node() { # ARTEFACT WANT
    expect_eq "device node ($1)" "$(artefact "$1")" "$2"
}

# A report's archive NAME.tar.gz (usb_series-report), unpacked into $out/NAME.
unpacked() { # NAME
    rm -rf "${out:?}/$1" && mkdir "$out/$1" && tar -xzf "$out/$1.tar.gz" -C "$out/$1" 2>&1
}

# The run's own files in an unpacked report: exit 0, the progress lines of all 45 frames, nothing
# on standard error.
expect_whole_run_files() { # FOLDER
    expect_eq "run.status" "$(cat "$1/run.status")" 0
    [ "$(cat "$1/run.stdout")" = "$(saved_lines "$PROMISED_FRAMES")" ] || problem "run.stdout differs from a whole run's"
    [ ! -s "$1/run.stderr" ] || problem "run.stderr: $(head -1 "$1/run.stderr")"
}

# File FILE of the unpacked report NAME has a line holding TEXT.
expect_in() { # NAME FILE TEXT
    grep -qF -- "$3" "$out/$1/usb_series-report/$2" 2>/dev/null || problem "$2 in $1.tar.gz lacks '$3'"
}
