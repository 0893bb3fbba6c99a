#!/usr/bin/env bash
# The report as a browser shows it: headless Chromium (Debian's) renders it with no network, no
# profile of its own and no sandbox (the CI runs as root). The page must render its charts and
# tables, and the browser must report no console message and no blocked load (a script, a font
# or a picture fetched from anywhere would be one: the page's policy forbids all of them).
#   report_in_browser.sh TARVIK_LINE OUT_DIR
# Exit 77 (skipped) without Chromium.
set -euo pipefail
trap 'echo "report_in_browser: the command at line $LINENO failed (exit status $?)" >&2' ERR
line=$1
out=$2
browser=/usr/bin/chromium
if [[ ! -x $browser ]]; then
  echo "report_in_browser: no $browser (Debian's chromium package): skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# Two stations over three hours; a board that failed and then passed; a device without a serial
# number; a serial number with control characters.
record() {  # station start end serial location result reason
  local id
  id=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf '{"schema":2,"id":"%s","station":"%s","start":"%s","end":"%s","seconds":1.000,"package":"product.gini","sha256":"%s","imageSize":3000,"checksum":7,"link":"hid","location":"%s","serialNumber":"%s","node":"/dev/hidraw0","result":"%s","value":%s,"reason":"%s","bytesWritten":3000}\n' \
    "$id" "$1" "$2" "$3" "$(printf 'a%.0s' {1..64})" "$5" "$4" "$6" "$([[ $6 == passed ]] && echo 0 || echo 2)" "$7"
}
for h in 08 09 10; do
  for i in 1 2 3 4 5 6 7 8; do
    record station-1 "2026-12-14T$h:0$i:00.000Z" "2026-12-14T$h:0$i:20.000Z" "A$h$i" "1-1.$((i % 4 + 1))" passed ""
    if ((i % 3 == 0)); then
      record station-2 "2026-12-14T$h:1$i:00.000Z" "2026-12-14T$h:1$i:20.000Z" "B$h$i" "1-1.$((i % 4 + 1))" failed \
        "no valid answer after 3 sendings of a frame"
      record station-2 "2026-12-14T$h:2$i:00.000Z" "2026-12-14T$h:2$i:20.000Z" "B$h$i" "1-1.$((i % 4 + 1))" passed ""
    else
      record station-2 "2026-12-14T$h:1$i:00.000Z" "2026-12-14T$h:1$i:20.000Z" "B$h$i" "1-1.$((i % 4 + 1))" passed ""
    fi
  done
done >"$work/line.jsonl"
for at in 40 45; do
  record station-2 "2026-12-14T10:$at:00.000Z" "2026-12-14T10:$at:09.000Z" 'SN\u001b[31mX' 1-1.2 failed \
    'device refused the handshake' >>"$work/line.jsonl"
done
record station-1 2026-12-14T10:50:00.000Z 2026-12-14T10:50:05.000Z '' 1-1.3 passed '' >>"$work/line.jsonl"

"$line" push --db "sqlite:$work/line.db" "$work/line.jsonl"
"$line" report --db "sqlite:$work/line.db" -o "$work/line.html"

chrome() {
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$1" --enable-logging=stderr --v=0 "${@:2}" "file://$work/line.html"
}
chrome dom --dump-dom >"$work/dom.html" 2>"$work/dom.log"
chrome shot --screenshot="$out/report.png" --window-size=1000,1500 --hide-scrollbars \
  >/dev/null 2>"$work/shot.log"

failed=0
for part in '<svg' 'Yield per hour' '<h3>station-1</h3>' '<h3>station-2</h3>' 'no valid answer after 3 sendings' \
  'first-pass yield' 'SN\x1b[31mX'; do
  if ! grep -qF -- "$part" "$work/dom.html"; then
    echo "report_in_browser: the rendered page lacks: $part"
    failed=1
  fi
done
# The console's messages and policy violations as Chromium logs them.
if grep -E 'CONSOLE|Refused to|net::ERR_' "$work/dom.log" "$work/shot.log"; then
  echo "report_in_browser: the browser reported the lines above"
  failed=1
fi
if [[ ! -s $out/report.png ]] || [[ $(head -c 8 "$out/report.png" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
  echo "report_in_browser: no screenshot"
  cat "$work/shot.log"
  failed=1
fi
if ((failed)); then
  exit 1
fi
echo "report_in_browser: rendered without errors; picture in $out/report.png"
