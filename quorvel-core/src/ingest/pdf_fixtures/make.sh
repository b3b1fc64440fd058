#!/bin/sh
# Remakes the browser-printed fixtures of the PDF reader's tests: type3.html
# printed by headless Chromium (Debian chromium) once in IPAPGothic (Debian
# fonts-ipafont-gothic) and once in DejaVu Sans. The IPA fonts have no bold
# face, so the browser draws the synthetic bold with Type 3 fonts; DejaVu Sans
# has one, so its Latin text gets an ordinary embedded font.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
print() {
    sed "s/FONT/\"$2\"/" type3.html > "$tmp/$1.html"
    chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer \
        --print-to-pdf="$PWD/$1.pdf" "file://$tmp/$1.html" 2>/dev/null
}
print type3-ipa IPAPGothic
print type3-dejavu "DejaVu Sans"
