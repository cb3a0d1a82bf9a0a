#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Gives every source file of the project (C++, CMake, shell and awk scripts,
# JavaScript) the line "SPDX-License-Identifier: Apache-2.0" as a comment at
# its top (after a #! line), where it is missing; a file that has it is left
# as it is, so that running the script again changes nothing. The files are
# those git knows of, tracked or new (not ignored); outside a git checkout,
# every such file under the project's folder.
#
#   scripts/spdx-headers.sh           adds the missing lines
#   scripts/spdx-headers.sh --check   changes nothing; names every file without
#                                     the line and exits 1 if there is one
set -euo pipefail
cd "$(dirname "$0")/.."

readonly identifier='SPDX-License-Identifier: Apache-2.0'
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/spdx-headers.sh [--check]" >&2; exit 64 ;;
esac

# The source files, one a line, as paths from the project's folder.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./build -prune -o -name node_modules -prune -o -type f -print | sed 's|^\./||'
  fi | grep -E '(\.(cpp|cc|h|hpp|cmake|sh|bash|awk|js|mjs)|(^|/)CMakeLists\.txt)$' | sort -u
}

# The comment that carries the line in FILE's language.
comment_for() {
  case "$1" in
    *.cpp | *.cc | *.h | *.hpp | *.js | *.mjs) echo "// $identifier" ;;
    *) echo "# $identifier" ;;
  esac
}

# Whether FILE has the line at its top: its first line, or the second after
# a #! line.
has_header() {
  local first second
  { IFS= read -r first || true; IFS= read -r second || true; } <"$1"
  [[ $first == *"$identifier"* ]] || { [[ $first == '#!'* && $second == *"$identifier"* ]]; }
}

missing=()
while IFS= read -r file; do
  [ -f "$file" ] || continue  # deleted but not yet committed
  has_header "$file" && continue
  if $check; then
    missing+=("$file")
    continue
  fi
  line=$(comment_for "$file")
  if [ ! -s "$file" ]; then
    printf '%s\n' "$line" >"$file"
  elif [[ $(head -c 2 "$file") == '#!' ]]; then
    sed -i "1a\\$line" "$file"
  else
    sed -i "1i\\$line" "$file"
  fi
  echo "added: $file"
done < <(sources)

if $check && [ ${#missing[@]} -gt 0 ]; then
  echo "These files lack the line '$identifier' at their top (scripts/spdx-headers.sh adds it):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
