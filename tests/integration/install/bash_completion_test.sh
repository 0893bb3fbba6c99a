#!/usr/bin/env bash
# The bash completion of each command-line tool offers exactly the options that the tool's own
# usage text names (per subcommand where it has them), so an option added to a tool and not to its
# completion, or one dropped, fails here. Also checks that option values and package arguments
# complete to the files they name.
#
# Usage: bash_completion_test.sh COMPLETIONS_DIR TOOL=PATH...
set -euo pipefail

completions=$1
shift
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What the completion offers for the words given (the last one is the word being completed).
offered() {
  local tool=$1
  shift
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "$(complete -p "$tool" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
sorted() { tr ' ' '\n' | grep . | sort -u; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sub"
touch "$work/product.gini" "$work/notes.txt" "$work/tarvik.key" "$work/vendor.secret"
cd "$work"

for pair in "$@"; do
  tool=${pair%%=*} binary=${pair#*=}
  [[ -f $completions/$tool ]] || fail "no completion for $tool in $completions"
  # shellcheck source=/dev/null
  source "$completions/$tool"
  usage=$("$binary" --help)
  case $tool in
    tarvik-flash)
      want=$(grep -oE '^  --[a-z-]+' <<<"$usage" | sorted)
      have=$(offered "$tool" --)
      [[ $have == "$want" ]] || fail "$tool completes the options
$have
but its usage names
$want"
      [[ $(offered "$tool" --key "") == $'sub\ntarvik.key' ]] || fail "$tool --key does not complete key files: $(offered "$tool" --key "")"
      [[ $(offered "$tool" --json "") == $'product.gini\nsub' ]] || fail "$tool does not complete packages: $(offered "$tool" --json "")"
      ;;
    tarvik-pack)
      # The usage text names each subcommand on a line of its own, its options up to the next one.
      commands=$(grep -oE 'tarvik-pack [a-z-]+' <<<"$usage" | cut -d' ' -f2 | sorted)
      [[ $(offered "$tool" "" | grep -v -- '^--') == "$commands" ]] ||
        fail "$tool completes the commands $(offered "$tool" "") but its usage names $commands"
      for command in $commands; do
        want=$(awk -v c="tarvik-pack $command" '/tarvik-pack [a-z]+/ { on = index($0, c) > 0 } on' <<<"$usage" |
          sed -n '/^$/q;p' | grep -oE '(^|[[( ])-(-[a-z-]+|o)' | tr -d '[( ' | sorted)
        have=$(offered "$tool" "$command" -)
        [[ $have == "$want" ]] || fail "$tool $command completes the options
$have
but its usage names
$want"
      done
      [[ $(offered "$tool" sign --signing-key "") == $'sub\nvendor.secret' ]] ||
        fail "$tool --signing-key does not complete secret keys: $(offered "$tool" sign --signing-key "")"
      ;;
    *) fail "no check for $tool: add one here" ;;
  esac
  echo "$tool: the completion offers what the usage names"
done
