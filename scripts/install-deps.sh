#!/usr/bin/env bash
# Installs what building, testing and running Tarvik need on Debian 12. Run as root.
set -euo pipefail

# Prints the Debian entries of type TYPE (deb or deb-src) that apt reads from APT_DIR
# (sources.list and sources.list.d/*.list, one-line; sources.list.d/*.sources, deb822), each as
# a deb822 stanza of type deb-src with the entry's own URIs, suites, components and keyring
# (Signed-By). An entry is Debian's when its Signed-By names Debian's archive keyring file and
# nothing else (so apt takes its index only when Debian signed it, whatever its address) and a
# suite of it is the release CODENAME or one of that release's own suites (CODENAME-updates,
# CODENAME-security, ...); those suites alone are kept. An entry without Signed-By, or with a key
# written into it, is not: apt would take it signed by any key it trusts, or by that key.
# OWN_FILE (a path under APT_DIR, optional) is left out: the file this script writes itself.
debian_source_stanzas() {
  local apt_dir=$1 codename=$2 type=$3 own_file=${4:-} file
  local files=()
  # Debian's archive keyring as the package debian-archive-keyring installs it (.pgp from Debian 13).
  local common='
    function debian(suite) { return suite == codename || index(suite, codename "-") == 1 }
    function debianKeyring(signedBy,   n, i, items, found) {
      n = split(signedBy, items, /[ \t,]+/)
      found = 0
      for (i = 1; i <= n; i++) {
        if (items[i] == "") continue
        if (items[i] != "/usr/share/keyrings/debian-archive-keyring.gpg" &&
            items[i] != "/usr/share/keyrings/debian-archive-keyring.pgp") return 0
        found = 1
      }
      return found
    }'
  for file in "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources; do
    [[ -f $file && $file != "$own_file" ]] && files+=("$file")
  done
  for file in "${files[@]}"; do
    if [[ $file == *.sources ]]; then
      awk -v codename="$codename" -v type="$type" "$common"'
        BEGIN { RS = ""; FS = "\n" }
        {
          delete field; name = ""
          for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^#/) continue
            if (line ~ /^[ \t]/) {  # a continuation line (a key written into the entry)
              if (name != "") field[name] = field[name] "\n" line
              continue
            }
            colon = index(line, ":")
            if (colon == 0) continue
            name = tolower(substr(line, 1, colon - 1))
            value = substr(line, colon + 1)
            sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
            field[name] = value
          }
          if (tolower(field["enabled"]) == "no") next
          wanted = 0
          n = split(field["types"], types, /[ \t]+/)
          for (i = 1; i <= n; i++) if (types[i] == type) wanted = 1
          if (!wanted || !debianKeyring(field["signed-by"])) next
          suites = ""
          n = split(field["suites"], list, /[ \t]+/)
          for (i = 1; i <= n; i++) if (debian(list[i])) suites = suites (suites == "" ? "" : " ") list[i]
          if (suites == "") next
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n",
            field["uris"], suites, field["components"], field["signed-by"]
        }' "$file"
    else
      awk -v codename="$codename" -v type="$type" "$common"'
        {
          sub(/#.*/, "")
          if ($1 != type) next
          rest = substr($0, index($0, type) + length(type))
          signedBy = ""
          if (match(rest, /^[ \t]*\[[^]]*\]/)) {
            n = split(substr(rest, RSTART, RLENGTH), options, /[][ \t]+/)
            for (i = 1; i <= n; i++) if (tolower(options[i]) ~ /^signed-by=/) signedBy = substr(options[i], 11)
            rest = substr(rest, RSTART + RLENGTH)
          }
          n = split(rest, words, /[ \t]+/)
          uri = ""; suite = ""; components = ""
          for (i = 1; i <= n; i++) {
            if (words[i] == "") continue
            if (uri == "") uri = words[i]
            else if (suite == "") suite = words[i]
            else components = components (components == "" ? "" : " ") words[i]
          }
          if (!debian(suite) || !debianKeyring(signedBy)) next
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n", uri, suite, components, signedBy
        }' "$file"
    fi
  done
}

# The Windows build compiles libsodium from Debian's source package (scripts/build-mingw-libsodium.sh),
# which apt fetches, checked against the signed archive, only with a deb-src entry. It is made of
# the machine's own Debian entries, so it goes through whatever mirror or proxy those name.
add_debian_source_entries() {
  local own=/etc/apt/sources.list.d/tarvik-debian-src.sources codename stanzas
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [[ -n $(debian_source_stanzas /etc/apt "$codename" deb-src "$own") ]]; then
    return 1
  fi
  stanzas=$(debian_source_stanzas /etc/apt "$codename" deb "$own")
  if [[ -z $stanzas ]]; then
    echo "install-deps.sh: /etc/apt names no Debian $codename entry signed with Debian's archive keyring" \
      "(Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg) to make a deb-src entry of;" \
      "add one for Debian's source packages and run this again" >&2
    exit 1
  fi
  if [[ -f $own && $(<"$own") == "$stanzas" ]]; then
    return 1
  fi
  printf '%s\n' "$stanzas" >"$own"
}

main() {
  local packages=(
    build-essential cmake ninja-build pkg-config
    # The release's own clang, its sanitizer runtimes and libFuzzer, by Debian's unversioned names:
    # the sanitizer presets of CMakePresets.json build with clang and clang++.
    clang libclang-rt-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libudev-dev
    libsodium-dev  # package signatures
    libsqlite3-dev libpq-dev  # the record store's two engines
    postgresql  # the record store's tests start a server of their own (never the system's cluster)
    chromium  # the report's test renders it in a real browser
    autoconf automake libtool  # the Windows build's libsodium, from its Debian source
    qt6-base-dev qt6-translations-l10n libgl-dev
    libxcb1-dev  # the window's hints to an X11 window manager
    xvfb xauth fonts-wqy-microhei jq
    file  # cpack reads the programs with it to work out the .deb's dependencies
    groff-base  # the manual pages as text for the folder and the zip
    lintian  # the .deb is checked against Debian's conventions
    valgrind  # scripts/bench.sh counts instructions with callgrind
    sqlite3  # scripts/bench.sh times the record store against the engine's own client
    qemu-system-x86 busybox-static cpio xz-utils
    # The reference boot loader's Cortex-M3 port: QEMU's mps2-an385, lld to link it, llvm-size for its budget.
    qemu-system-arm lld llvm
    # The Windows build: the cross compiler, wine to run its tests, the installer builder.
    g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 fonts-wine nsis
  )
  local need_update=0 missing=() p
  if add_debian_source_entries; then
    need_update=1
  fi
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  export DEBIAN_FRONTEND=noninteractive
  if ((${#missing[@]} || need_update)); then
    apt-get update -q
  fi
  if ((${#missing[@]})); then
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Sourced by its test for debian_source_stanzas alone.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
