#!/usr/bin/env bash
# The manual pages as man and lintian read them, installed where man looks,
# beside an installed reflash-send that runs from there; and the page tells
# every option and exit status that --help tells.
#   reflash_send_man_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# man and groff say nothing about a page they read cleanly.
for page in "$source"/docs/man/*.1; do
    warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done

cmake --install "$build" --prefix "$work/usr" >/dev/null
sender=$work/usr/bin/reflash-send
[[ -x $sender && ! -L $sender ]] || fail "bin/reflash-send is not installed as a program"
[[ $("$sender" --version) == "$("$build"/send/reflash-send --version)" ]] || fail "the installed program differs"
installed=$work/usr/share/man/man1/reflash-send.1.gz
[[ -f $installed ]] || fail "share/man/man1/reflash-send.1.gz missing: $(cd "$work/usr" && find . -path '*man*')"
if [[ -e $work/usr/lib/reflash/reflash ]]; then
    [[ -f $work/usr/share/man/man1/reflash.1.gz ]] || fail "share/man/man1/reflash.1.gz missing"
fi
for page in "$work"/usr/share/man/man1/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "installed $(basename "$page"): $warnings"
done

# Every option --help names, and every exit status, is in the page.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$installed" 2>/dev/null)
help=$("$sender" --help)
for option in $(grep -oE -- '--[a-z-]+' <<<"$help" | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "the page does not tell $option"
done
for status in 0 1 2 130; do
    grep -qE "^ +$status( |$)" <<<"$help" || fail "--help does not tell exit status $status"
    grep -qE "^ +$status( |$)" <<<"$text" || fail "the page does not tell exit status $status"
done
echo "manual pages: clean, installed, and in step with --help"
