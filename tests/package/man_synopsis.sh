#!/usr/bin/env bash
# Checks that the manual pages and the README name the same command-line forms:
# every form that heads a README section (such as "### `ZraPack <folder> /E`") is a
# line of the SYNOPSIS of that program's page, and every line of a page's SYNOPSIS
# is one of the README's forms for that program. Placeholders are compared without
# their angle brackets (`<folder>` in the README is the argument `folder` in a page).
#
# Usage: tests/package/man_synopsis.sh README.md MANDIR
#   MANDIR holds the pages, one per program: ZraPack.1, ZraUnpack.1.
# Needs mandoc. Exits 1 and names each mismatch when they differ.
set -euo pipefail

readme="$1"
mandir="$2"

# The README's forms, one per line, angle brackets removed.
forms="$(sed -n 's/^### `\(Zra[A-Za-z]* [^`]*\)`[[:space:]]*$/\1/p' "$readme" | tr -d '<>')"
if [[ -z "$forms" ]]; then
  echo "no command-line form found among the headings of $readme" >&2
  exit 1
fi

# The lines of a page's SYNOPSIS as a reader sees them, blanks squeezed.
synopsis() {
  mandoc -T ascii -O width=300 "$1" | sed 's/.\x08//g' |
    awk '/^SYNOPSIS$/ { on = 1; next }
         /^[^ ]/ { on = 0 }
         on { $1 = $1; if ($0 != "") print }'
}

status=0
programs="$(printf '%s\n' "$forms" | awk '{ print $1 }' | sort -u)"
for program in $programs; do
  page="$mandir/$program.1"
  if [[ ! -f "$page" ]]; then
    echo "$page: missing, but the README documents $program" >&2
    status=1
    continue
  fi
  lines="$(synopsis "$page")"
  if [[ -z "$lines" ]]; then
    echo "$page: no SYNOPSIS" >&2
    status=1
    continue
  fi
  while IFS= read -r form; do
    if ! grep -qxF -- "$form" <<<"$lines"; then
      echo "$page: the README's form \"$form\" is not in the SYNOPSIS" >&2
      status=1
    fi
  done < <(printf '%s\n' "$forms" | awk -v p="$program" '$1 == p')
  while IFS= read -r line; do
    if ! grep -qxF -- "$line" <<<"$forms"; then
      echo "$page: the SYNOPSIS line \"$line\" is not a form the README documents" >&2
      status=1
    fi
  done <<<"$lines"
done

if ((status == 0)); then
  printf 'The SYNOPSIS of each page matches the README:\n'
  printf '%s\n' "$forms" | sed 's/^/  /'
fi
exit "$status"
