#!/usr/bin/env bash
# The Windows packages of a cross build, used under wine as a user would: CPack makes the .zip and
# the installer; the zip must hold the programs, the README and the vendor's files, and the
# programs must import no DLL that Windows would look for beside them; the installer, run
# silently, must put exactly those files and its uninstaller into Program Files, a Start menu
# folder and the uninstall entry into the registry; the installed tarvik-flash.exe must upgrade a
# simulated device with the package and key file beside it; and the uninstaller, run silently,
# must take all of it away again.
#
# Usage: windows_packages_test.sh WORK_DIR BUILD_DIR CPACK OBJDUMP PROGRAMS VENDOR_KEY VENDOR_PACKAGE -- WINE_RUN...
#   PROGRAMS: the programs the build makes, separated by commas (tarvik,tarvik-flash,tarvik-pack)
#   VENDOR_KEY, VENDOR_PACKAGE: what the build ships beside them, or empty
#   WINE_RUN: the command that runs a Windows program in the build's wine prefix
set -euo pipefail

work=$1 build=$2 cpack=$3 objdump=$4 vendor_key=$6 vendor_package=$7
IFS=',' read -r -a programs <<<"$5"
shift 7
[[ ${1:-} == -- ]] && shift
wine_run=("$@")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik'
settings_key='HKLM\Software\Tarvik\Tarvik'
windows_dir='C:\Program Files\Tarvik'
menu_windows_dir='C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Tarvik'
reg_query() { "${wine_run[@]}" reg query "$@" 2>/dev/null | tr -d '\r'; }

{
  read -r installed
  read -r menu
} < <("${wine_run[@]}" winepath -u "$windows_dir" "$menu_windows_dir" | tr -d '\r')
# A run cut short leaves its installation behind; start without it.
if [[ -e $installed ]] || reg_query "$uninstall_key" >/dev/null; then
  rm -rf "$installed" "$menu"
  "${wine_run[@]}" reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
  "${wine_run[@]}" reg delete "$settings_key" /f >/dev/null 2>&1 || true
fi

rm -rf "$work"
mkdir -p "$work"
# Strip writes the time into each program's header, and each package gets a copy of its own: one
# fixed time makes the zip's programs and the installer's the same bytes.
(cd "$build" && SOURCE_DATE_EPOCH=$(date +%s) "$cpack" --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$work/cpack.log")"
zips=("$work"/tarvik-*-win64.zip)
installers=("$work"/tarvik-*-win64.exe)
((${#zips[@]} == 1 && ${#installers[@]} == 1)) && [[ -f ${zips[0]} && -f ${installers[0]} ]] ||
  fail "expected one .zip and one installer in $work: $(ls "$work")"

# The zip is one folder with the programs, the README and the vendor's files in it, and nothing else.
(cd "$work" && cmake -E tar xf "${zips[0]}")
folder=${zips[0]%.zip}
[[ -d $folder ]] || fail "the zip has no folder $(basename "$folder")"
expected=(README.md)
for program in "${programs[@]}"; do expected+=("$program.exe"); done
if [[ -n $vendor_key ]]; then
  expected+=(tarvik.key)
  cmp -s "$vendor_key" "$folder/tarvik.key" || fail "the zip's tarvik.key is not $vendor_key"
fi
if [[ -n $vendor_package ]]; then
  expected+=("$(basename "$vendor_package")")
  [[ -f $vendor_package.sig ]] && expected+=("$(basename "$vendor_package").sig")
fi
want=$(printf '%s\n' "${expected[@]}" | sort)
have=$(cd "$folder" && find . -type f -printf '%P\n' | sort)
[[ $have == "$want" ]] || fail "the zip holds
$have
instead of
$want"

# Every program imports only DLLs that Windows always takes from its own folder, so that nothing
# in the folder a user unpacks the zip into (a download folder, a shared stick) can stand in for
# one: Windows's known DLLs (the KnownDLLs list of Windows 10 and 11 without its 32-bit emulation
# layer), and the common controls where the program's manifest binds them to the system's
# side-by-side copy. Any other DLL (hid.dll) the programs load from the system folder at run time.
known_dlls=(advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
  normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32)
for program in "${programs[@]}"; do
  imports=$("$objdump" -p "$folder/$program.exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort)
  [[ $imports == *kernel32.dll* ]] || fail "no imports read from $program.exe:
$("$objdump" -p "$folder/$program.exe" 2>&1 | head -n 20)"
  allowed=" ${known_dlls[*]} "
  if grep -q 'name="Microsoft.Windows.Common-Controls"' "$folder/$program.exe"; then
    allowed+=" comctl32 "
  fi
  for dll in $imports; do
    [[ $allowed == *" ${dll%.dll} "* ]] ||
      fail "$program.exe imports $dll, which Windows would look for in the program's folder first; it imports
$imports"
  done
  # Address-space layout randomisation (with the 64-bit range) and no execution from data pages.
  characteristics=$("$objdump" -p "$folder/$program.exe" | sed -n 's/^DllCharacteristics\s*\([0-9a-fA-F]*\).*/\1/p')
  [[ -n $characteristics ]] || fail "no DllCharacteristics read from $program.exe"
  for flag in HIGH_ENTROPY_VA:0x20 DYNAMIC_BASE:0x40 NX_COMPAT:0x100; do
    (((16#$characteristics & ${flag#*:}) != 0)) ||
      fail "$program.exe lacks ${flag%%:*} (DllCharacteristics $characteristics)"
  done
done

# Install silently; Program Files then holds what the zip does, and the uninstaller.
"${wine_run[@]}" "${installers[0]}" /S || fail "the installer failed"
[[ -f $installed/Uninstall.exe ]] || fail "no uninstaller in $windows_dir"
have=$(cd "$installed" && find . -type f ! -name Uninstall.exe -exec sha256sum {} + | sort -k2)
want=$(cd "$folder" && find . -type f -exec sha256sum {} + | sort -k2)
[[ $have == "$want" ]] || fail "$windows_dir holds
$have
instead of the zip's
$want"
[[ -f $menu/Uninstall.lnk ]] || fail "no Start menu entry for the uninstaller"
if [[ " ${programs[*]} " == *" tarvik "* ]]; then
  [[ -f $menu/Tarvik.lnk ]] || fail "no Start menu entry for the window"
fi
entry=$(reg_query "$uninstall_key") || fail "no uninstall entry $uninstall_key"
version=${folder##*/tarvik-}
version=${version%-win64}
for value in "DisplayName=Tarvik" "DisplayVersion=$version" "UninstallString=\"$windows_dir\\Uninstall.exe\""; do
  [[ $(sed -n "s/^ *${value%%=*} \+REG_SZ \+//p" <<<"$entry") == "${value#*=}" ]] ||
    fail "the uninstall entry lacks $value:
$entry"
done

# The installed programs find the vendor's package and key file beside themselves, from anywhere.
if [[ -n $vendor_key && -n $vendor_package ]]; then
  out=$(cd "$work" && env -u TARVIK_SIM_FAULT -u TARVIK_SIM_DEVICES TARVIK_PLATFORM=sim \
    "${wine_run[@]}" "$windows_dir\\tarvik-flash.exe" --json 2>"$work/flash.err" | tr -d '\r') ||
    fail "the installed tarvik-flash.exe failed:
$out
$(cat "$work/flash.err")"
  [[ $(tail -n 1 <<<"$out") == '{"event":"result","ok":true}' ]] ||
    fail "the installed tarvik-flash.exe did not upgrade the simulated device:
$out
$(cat "$work/flash.err")"
fi

# Uninstall silently. The uninstaller runs on from a copy of itself in the temporary folder after
# the one started here returns, so its work is awaited: the Start menu folder goes last.
"${wine_run[@]}" "$windows_dir\\Uninstall.exe" /S || fail "the uninstaller failed"
for _ in $(seq 600); do
  [[ -e $installed || -e $menu ]] || break
  sleep 0.1
done
[[ ! -e $installed ]] || fail "$windows_dir is still there after uninstalling: $(ls -A "$installed")"
[[ ! -e $menu ]] || fail "the Start menu folder is still there after uninstalling"
! reg_query "$uninstall_key" >/dev/null || fail "the uninstall entry is still there"
! reg_query "$settings_key" >/dev/null || fail "the installation's registry key is still there"
echo "windows packages: $(basename "${zips[0]}") and $(basename "${installers[0]}") install, work and uninstall"
