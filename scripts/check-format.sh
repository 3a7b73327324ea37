#!/usr/bin/env bash
# Checks that every C++ file git tracks is formatted by the root .clang-format (clang-format-16);
# prints each difference and fails when there is one. Changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cc' '*.h')
if [ "${#files[@]}" -eq 0 ]; then
  echo "no C++ files found"
  exit 1
fi
clang-format-16 --style=file --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files checked"
