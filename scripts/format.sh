#!/bin/sh
# Applies the tree's code style (.clang-format) to every C++ source and header under git, or with --check
# lists the files that differ from it and exits 1 when there are any. Needs clang-format 14 or newer
# (Debian package clang-format). Any further arguments limit it to those files.
set -eu
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ "$#" -gt 0 ]; then
  files=$(printf '%s\n' "$@")
else
  files=$(git ls-files '*.cpp' '*.h' '*.c')
fi
if [ "$check" -eq 0 ]; then
  printf '%s\n' "$files" | xargs -r -d '\n' "$CLANG_FORMAT" -i --style=file
  exit 0
fi
status=0
for f in $files; do
  if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "$f"
    status=1
  fi
done
exit "$status"
