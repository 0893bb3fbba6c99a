#!/usr/bin/env bash
# The deb-src entry that scripts/install-deps.sh writes is made of the machine's own Debian
# entries, and only of those that apt checks against Debian's archive keyring alone: checked here
# on apt configurations of both formats, in a folder of the test's own.
# Usage: debian_sources_test.sh PATH/TO/install-deps.sh
set -euo pipefail
# shellcheck source=../../../scripts/install-deps.sh
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME TYPE EXPECTED: the stanzas of the apt folder $work/NAME for bookworm.
check() {
  local actual
  actual=$(debian_source_stanzas "$work/$1" bookworm "$2")
  if [[ $actual != "$3" ]]; then
    printf 'FAIL %s (%s)\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" "$actual" >&2
    failures=$((failures + 1))
  fi
}

# deb822: a mirror's main and security entries among others that are not Debian's: another
# release, another keyring, no keyring (apt would take any key it trusts), Debian's keyring beside
# another; one switched off, a comment inside a stanza, and a file apt does not read.
mkdir -p "$work/deb822/sources.list.d"
cat >"$work/deb822/sources.list.d/debian.sources" <<'EOF'
Types: deb
# a comment inside the stanza
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://unsigned.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://both.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg /usr/share/keyrings/vendor.gpg
EOF
cat >"$work/deb822/sources.list.d/other.sources" <<'EOF'
Types: deb
URIs: https://vendor.example/apt
Suites: nodistro cloud-sdk-bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg

Types: deb
URIs: https://vendor.example/apt
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg

Enabled: no
Types: deb
URIs: http://off.example/debian
Suites: bookworm-backports
Components: main
EOF
cat >"$work/deb822/sources.list.d/old.sources.disabled" <<'EOF'
Types: deb
URIs: http://unread.example/debian
Suites: bookworm
Components: main
EOF
check deb822 deb "Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
# No Debian deb-src entry there yet.
check deb822 deb-src ""

# One-line entries: options in brackets, comments, another distribution's entry, a deb-src line;
# the keyring as Debian 12 and Debian 13 install it; entries without it, with a copy of it under
# another name, or with another keyring beside it.
mkdir -p "$work/one-line/sources.list.d"
cat >"$work/one-line/sources.list" <<'EOF'
# the machine's proxy
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://proxy.local:3142/debian bookworm main non-free-firmware
deb	[ signed-by=/usr/share/keyrings/debian-archive-keyring.pgp ]  http://proxy.local:3142/debian-security   bookworm-security main # security
# deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://commented.example/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] https://vendor.example/apt cloud-sdk-bookworm main
deb https://unsigned.example/debian bookworm main
deb [signed-by=/etc/apt/keyrings/debian.gpg] http://copy.example/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg,/usr/share/keyrings/vendor.gpg] http://both.example/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://proxy.local:3142/debian bookworm main
deb-src http://unsigned.example/debian bookworm main
EOF
cat >"$work/one-line/sources.list.d/extra.list" <<'EOF'
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://proxy.local:3142/debian bookworm-updates main
EOF
check one-line deb "Types: deb-src
URIs: http://proxy.local:3142/debian
Suites: bookworm
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://proxy.local:3142/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp

Types: deb-src
URIs: http://proxy.local:3142/debian
Suites: bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
check one-line deb-src "Types: deb-src
URIs: http://proxy.local:3142/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"

# A key written into the entry itself is not Debian's archive keyring: nothing is derived.
mkdir -p "$work/embedded/sources.list.d"
cat >"$work/embedded/sources.list.d/debian.sources" <<'EOF'
Types: deb deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NlOtYwkTv0Up5/I5eVGeDPyaXzA
 -----END PGP PUBLIC KEY BLOCK-----
EOF
check embedded deb ""
check embedded deb-src ""

# The file the script writes itself does not count as the machine's.
mkdir -p "$work/own/sources.list.d"
printf 'Types: deb-src\nURIs: http://old.example/debian\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' \
  /usr/share/keyrings/debian-archive-keyring.gpg \
  >"$work/own/sources.list.d/tarvik-debian-src.sources"
actual=$(debian_source_stanzas "$work/own" bookworm deb-src "$work/own/sources.list.d/tarvik-debian-src.sources")
if [[ -n $actual ]]; then
  echo "FAIL own: the script's own file was read: $actual" >&2
  failures=$((failures + 1))
fi

# Nothing configured: nothing to derive.
mkdir -p "$work/empty"
check empty deb ""

if ((failures)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"
