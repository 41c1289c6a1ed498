#!/usr/bin/env bash
# Installs a build into a scratch folder and checks what the package gets from it: the three
# programs and nothing else, quillon-cli and quillon-sim running from there (quillon-cli
# starting the quillon-sim beside it), and the man pages, bash completion, udev rule, desktop
# entry with its icons and AppStream metadata in their places.
#   check_install.sh CMAKE BUILD_DIR VERSION UDEV_RULES_DIR APP_ID
set -euo pipefail
cmake=$1 build=$2 version=$3 rules_dir=$4 app_id=$5

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
usr=$scratch/usr
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$usr" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

# The programs run with nothing of the caller's: a scratch home for their settings, and a PATH
# without any quillon-sim, so that --port sim works only when it is found beside quillon-cli.
mkdir -p "$scratch/home" "$scratch/empty"
run() {
    env -i HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" PATH="$scratch/empty" "$@"
}

programs=$(ls "$usr/bin" 2>/dev/null | tr '\n' ' ') || true
[[ $programs == "quillon quillon-cli quillon-sim " ]] || fail "installed programs: $programs"

run "$usr/bin/quillon-cli" --help >"$scratch/help.txt" || fail "quillon-cli --help exits $?"
grep -q '^Usage: quillon-cli' "$scratch/help.txt" || fail "quillon-cli --help: no usage line"
for program in quillon-cli quillon-sim; do
    reply=$(run "$usr/bin/$program" --version) || fail "$program --version exits $?"
    [[ $reply == "$program $version" ]] || fail "$program --version says '$reply'"
done
run "$usr/bin/quillon-cli" start --port sim --quiet --reply-timeout 20 >"$scratch/sim.log" 2>&1 ||
    fail "quillon-cli start --port sim from the installed tree: $(cat "$scratch/sim.log")"

# Man pages: compressed, and quillon-cli's with the exit codes of its help as a section.
man1=$usr/share/man/man1
for page in quillon quillon-cli quillon-sim; do
    gzip -t "$man1/$page.1.gz" 2>/dev/null || fail "no man page $man1/$page.1.gz"
done
section() {  # the lines of man page $1's section $2 (its heading quoted or not)
    zcat "$man1/$1.1.gz" |
        awk -v head=".SH $2" '/^\.SH/ { h = $0; gsub(/"/, "", h); on = (h == head) } on'
}
section quillon-cli "EXIT STATUS" | grep -qx '9' ||
    fail "quillon-cli.1: no EXIT STATUS section with exit code 9"
section quillon-cli "EXIT STATUS" | grep -q 'never confirmed the last step' ||
    fail "quillon-cli.1: exit code 9 not described"
section quillon-cli "OPTIONS" | grep -q 'no\\-activate\\-loader' ||
    fail "quillon-cli.1: OPTIONS lacks --no-activate-loader"
section quillon-cli "NAME" | grep -q 'quillon-cli \\- ' ||
    fail "quillon-cli.1: no NAME from its .h2m"
section quillon-sim "EXIT STATUS" | grep -qx '2' || fail "quillon-sim.1: no EXIT STATUS section"

# Bash completion, as bash runs it for the installed programs.
completions=$usr/share/bash-completion/completions
for program in quillon-cli quillon-sim; do
    [[ -f $completions/$program ]] || fail "no completion $completions/$program"
done
complete_line() {  # the completions offered for command line $2 by function $1
    env -i HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" PATH=/usr/bin:/bin \
        bash -c '
            source "$1"
            COMP_LINE=$3 COMP_POINT=${#3}
            read -r -a COMP_WORDS <<<"$COMP_LINE"
            [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            "$2"
            echo "${COMPREPLY[*]}"' bash "$completions/quillon-cli" "$@"
}
check_completion() {  # function, command line, expected completions
    local got
    got=$(complete_line "$1" "$2")
    [[ $got == "$3" ]] || fail "completion of '$2': '$got', not '$3'"
}
cli=$usr/bin/quillon-cli
check_completion _quillon_cli "$cli pro" "program"
check_completion _quillon_cli "$cli --port sim ver" "verify"
check_completion _quillon_cli "$cli program --type " "app app2 system dsp"
check_completion _quillon_cli "$cli -t a" "app app2"
check_completion _quillon_cli "$cli --form=" "A B"
check_completion _quillon_cli "$cli erase-all --mismatch a" "ask abort"
check_completion _quillon_cli "$cli --dsp-sector F" "F0 F1"
check_completion _quillon_cli "$cli --port s" "sim"
check_completion _quillon_cli "$cli --no-act" "--no-activate-loader"
check_completion _quillon_cli "$cli --sim-option=--pa" "--pace"
check_completion _quillon_cli "$cli info $usr/share/applications/${app_id:0:6}" \
    "$usr/share/applications/$app_id.desktop"
check_completion _quillon_sim "$usr/bin/quillon-sim --pace " "line none"
check_completion _quillon_sim "$usr/bin/quillon-sim --fault-tw" "--fault-twice"

# The udev rule, and the desktop entry with its program, icon and AppStream metadata.
[[ $rules_dir == /* ]] || rules_dir=$usr/$rules_dir
grep -q '^LABEL="quillon_end"' "$rules_dir/60-quillon.rules" 2>/dev/null ||
    fail "no udev rule $rules_dir/60-quillon.rules"
entry=$usr/share/applications/$app_id.desktop
if [[ -f $entry ]]; then
    exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [[ -n $exec_program && -x $usr/bin/$exec_program ]] ||
        fail "$app_id.desktop runs '$exec_program', which is not installed"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $usr/share/icons/hicolor/scalable/apps/$icon.svg &&
        -f $usr/share/icons/hicolor/48x48/apps/$icon.png ]] ||
        fail "$app_id.desktop shows icon '$icon', which is not installed as SVG and PNG"
    metainfo=$usr/share/metainfo/$app_id.metainfo.xml
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" 2>/dev/null ||
        fail "$metainfo does not launch $app_id.desktop"
else
    fail "no desktop entry $entry"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed tree: every check passed"
