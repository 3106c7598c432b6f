#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format makes of it with the
# repository's .clang-format (layout and the order of includes). Usage: format_check.sh SOURCE_DIR
set -euo pipefail
cd "$1"
format=clang-format-14
command -v "$format" >/dev/null || { echo "format_check: $format is not installed" >&2; exit 1; }
# The tracked files when this is a git checkout, else every such file under these folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- src tests bench fuzz tools | grep -E '\.(c|cpp|h)$')
else
  mapfile -t files < <(find src tests bench fuzz tools -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "format_check: no sources found" >&2; exit 1; }
"$format" --dry-run --Werror "${files[@]}"
