#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the repository's clang-format style
# (.clang-format, clang-format 14); lists the files. Fix them with clang-format-14 -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${FORMAT_PACKAGES[@]}"
bad=()
while IFS= read -r f; do
    clang-format-14 --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.c' '*.cpp' '*.h')
if [ ${#bad[@]} -gt 0 ]; then
    echo "format-check: ${#bad[@]} file(s) differ from .clang-format:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
echo "format-check: OK"
