#!/usr/bin/env bash
# Makes the Debian package from a build and checks it with Debian's own tools: lintian
# --pedantic, hardening-check on the three programs, appstreamcli validate and
# desktop-file-validate; then what they do not look at: the versions of the changelog and the
# AppStream release, the maintainer, the copyright file, the icons' sizes, and the udev rule
# (written for the built-in USB ids, and for a sample of ids).
#   check_package.sh CPACK CMAKE BUILD_DIR SOURCE_DIR VERSION RELEASE APP_ID USB_IDS
set -euo pipefail
cpack=$1 cmake=$2 build=$3 source=$4 version=$5 release=$6 app_id=$7 usb_ids=${8:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$scratch/out/quillon_${version}-${release}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { echo "FAIL: cpack made no $deb" >&2; exit 1; }
root=$scratch/root
dpkg-deb -x "$deb" "$root"

# lintian: no error and no warning; of the other tags only these, each for its reason:
#   spelling-error-in-binary "anothe", "userA": pieces the optimiser leaves in the code ("another
#   place" copied in two chunks, "user" as an instruction's operand), not words of any message.
# The override shipped with the package (no bug for a first upload to close) shows as "O:".
allowed='^I: quillon: spelling-error-in-binary (anothe another|userA users) '
lintian --pedantic --display-info --display-experimental --show-overrides "$deb" \
    >"$scratch/lintian.txt" 2>&1 || fail "lintian exits $?: $(cat "$scratch/lintian.txt")"
while IFS= read -r line; do
    [[ $line =~ ^[EWIPX]:\  ]] || continue
    [[ $line =~ $allowed ]] || fail "lintian: $line"
done <"$scratch/lintian.txt"
grep -q '^O: quillon: initial-upload-closes-no-bugs ' "$scratch/lintian.txt" ||
    fail "lintian did not use the package's override: $(cat "$scratch/lintian.txt")"

# hardening-check: every check but control flow integrity, which no program linked on Debian 12
# can pass: the C library's start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK property,
# so the linker drops it (the programs are built with -fcf-protection all the same).
for program in quillon quillon-cli quillon-sim; do
    hardening-check --nocfprotection --quiet "$root/usr/bin/$program" >"$scratch/hardening.txt" 2>&1 ||
        fail "hardening-check $program: $(cat "$scratch/hardening.txt")"
done

# AppStream metadata and desktop entry: valid without a single note, even a pedantic one.
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
validate_metainfo() {
    appstreamcli validate --no-net --pedantic "$1" >"$scratch/appstream.txt" 2>&1 &&
        ! grep -q '^[EWIP]: ' "$scratch/appstream.txt" ||
        fail "appstreamcli validate $1: $(cat "$scratch/appstream.txt")"
}
validate_metainfo "$metainfo"
entry=$root/usr/share/applications/$app_id.desktop
report=$(desktop-file-validate "$entry" 2>&1) && [[ -z $report ]] ||
    fail "desktop-file-validate $entry: $report"

# The versions: the package's, the changelog's latest entry and the AppStream release agree, and
# the changelog is signed by the package's maintainer.
[[ $(dpkg-deb -f "$deb" Version) == "$version-$release" ]] ||
    fail "package version $(dpkg-deb -f "$deb" Version), not $version-$release"
docs=$root/usr/share/doc/quillon
zcat "$docs/changelog.Debian.gz" >"$scratch/changelog" ||
    fail "no $docs/changelog.Debian.gz"
[[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Version) == "$version-$release" ]] ||
    fail "the changelog's latest entry is not $version-$release: $(head -1 "$scratch/changelog")"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer) == "$maintainer" ]] ||
    fail "the changelog is not signed by the maintainer $maintainer"
[[ $maintainer != *example* && $maintainer != *invalid* ]] || fail "placeholder maintainer $maintainer"
latest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -1)
[[ $latest == "$version" ]] || fail "the AppStream metadata's latest release is '$latest'"
grep -q '^License: Apache-2.0$' "$docs/copyright" && grep -q '^Files: \*$' "$docs/copyright" ||
    fail "$docs/copyright does not put the tree under Apache-2.0"
cmp -s "$source/LICENSE" /usr/share/common-licenses/Apache-2.0 ||
    fail "LICENSE is not the Apache License 2.0 that the copyright file points to"

# Icons: each PNG at the size its folder names.
for size in 16 22 24 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x$size/apps/quillon.png
    file -b "$png" 2>/dev/null | grep -q "^PNG image data, $size x $size," ||
        fail "icon $png: $(file -b "$png" 2>&1)"
done

# The udev rule: every line a comment or a list of well-formed KEY=="value" pairs; one pair of
# lines per built-in id (or none).
rule_problems() {  # rule file: its malformed lines
    local line token
    while IFS= read -r line; do
        [[ -z $line || $line == \#* ]] && continue
        IFS=$'\n' read -r -d '' -a tokens < <(sed 's/", /"\n/g' <<<"$line") || true
        for token in "${tokens[@]}"; do
            [[ $token =~ ^[A-Z_]+(\{[A-Za-z_]+\})?(==|!=|=|\+=|:=)\"[^\"]*\"$ ]] ||
                echo "'$token' in: $line"
        done
    done <"$1"
}
check_rule() {  # rule file, the ids it must cover (lower case, blank-separated)
    local problems expected="" id vendor product
    problems=$(rule_problems "$1")
    [[ -z $problems ]] || fail "$1: $problems"
    for id in $2; do
        vendor=${id%:*} product=${id#*:}
        expected+="SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\""$'\n'
        expected+="SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"$vendor\", ATTRS{idProduct}==\"$product\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""$'\n'
    done
    local got
    got=$(grep -v -e '^#' -e '^$' -e '^ACTION=="remove", GOTO="quillon_end"$' \
              -e '^LABEL="quillon_end"$' "$1") || true
    [[ $got == "${expected%$'\n'}" ]] || fail "$1 matches:"$'\n'"$got"$'\n'"not:"$'\n'"$expected"
    [[ $(grep -c -e '^ACTION=="remove", GOTO="quillon_end"$' -e '^LABEL="quillon_end"$' "$1") == 2 ]] ||
        fail "$1: its remove jump or its label is missing"
}
check_rule "$root/usr/lib/udev/rules.d/60-quillon.rules" "${usb_ids//,/ }"

# The same rule and metadata written for ids given in any case, by commas and blanks; an id that
# is not a pair stops the build with its name.
write_usb_files() {  # ids
    "$build/bin/quillon-udev-rule" "$1" "$scratch/sample.rules" 2>&1 &&
        "$cmake" "-DIDS=$1" "-DMETAINFO_TEMPLATE=$source/packaging/quillon.metainfo.xml.in" \
            "-DMETAINFO=$scratch/sample/$app_id.metainfo.xml" "-DAPP_ID=$app_id" \
            "-DMAINTAINER_ADDRESS=team@example.org" -P "$source/packaging/usb_files.cmake" 2>&1
}
write_usb_files "0403:6001, 1234:ABCD 0403:6001" >"$scratch/sample.log" ||
    fail "quillon-udev-rule or usb_files.cmake: $(cat "$scratch/sample.log")"
check_rule "$scratch/sample.rules" "0403:6001 1234:abcd"
grep -q '# covers the pairs built in: 0403:6001 1234:abcd$' "$scratch/sample.rules" ||
    fail "the sample rule's comment does not list its pairs"
modaliases=$(grep -o '<modalias>[^<]*</modalias>' "$scratch/sample/$app_id.metainfo.xml" | tr '\n' ' ')
[[ $modaliases == "<modalias>usb:v0403p6001d*</modalias> <modalias>usb:v1234pABCDd*</modalias> " ]] ||
    fail "sample metadata provides $modaliases"
validate_metainfo "$scratch/sample/$app_id.metainfo.xml"
for bad in 0403 0403:60011 04g3:6001; do
    for writer in "$build/bin/quillon-udev-rule" usb_files.cmake; do
        if [[ $writer == usb_files.cmake ]]; then
            output=$("$cmake" "-DIDS=0403:6001 $bad" "-DMETAINFO_TEMPLATE=$source/packaging/quillon.metainfo.xml.in" \
                "-DMETAINFO=$scratch/bad.xml" "-DAPP_ID=$app_id" "-DMAINTAINER_ADDRESS=team@example.org" \
                -P "$source/packaging/usb_files.cmake" 2>&1) && { fail "$writer took the id '$bad'"; continue; }
        else
            output=$("$writer" "0403:6001 $bad" "$scratch/bad.rules" 2>&1) &&
                { fail "$writer took the id '$bad'"; continue; }
        fi
        [[ $output == *"'$bad' is not a vendor:product pair"* ]] || fail "$writer on '$bad': $output"
    done
done

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $(basename "$deb"): every check passed"
echo "lintian --pedantic (info and overrides shown):"
sed 's/^/  /' "$scratch/lintian.txt"
