#!/usr/bin/env bash
# Installs the build and test tools this project needs on Debian, when missing:
# the compilers and libraries, the web server (with its compression module) and
# browser of the end-to-end tests, curl for the demo's check, the image drawing
# of the installation, libfaketime for the tests' clock runs, and playwright-core
# (the pinned version of tests/e2e/package-lock.json; it never fetches a
# browser, the tests drive Debian's chromium). Quiet when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang libsodium-dev tzdata libfaketime
          lighttpd lighttpd-mod-deflate chromium python3 python3-pil fonts-dejavu-core pcal curl)
# A node from elsewhere (with its own npm) is used as it is.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

updated=0
# Installs those of the packages that are missing.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  ((updated)) || "${sudo_cmd[@]}" apt-get update -q
  updated=1
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
  # The package starts its own server on port 80; ours are started per run.
  if [[ " ${missing[*]} " == *" lighttpd "* ]] && command -v systemctl >/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --now lighttpd >/dev/null 2>&1 || true
  fi
}
install_missing "${packages[@]}"
# The sanitizer and fuzzer runtimes of the clang that is installed, whichever
# version the release has.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
[ -n "$clang_major" ] || { echo "install-deps: no version in clang --version" >&2; exit 1; }
install_missing "libclang-rt-$clang_major-dev"

e2e=tests/e2e
stamp=$e2e/node_modules/.installed-lock.json
if ! cmp -s "$e2e/package-lock.json" "$stamp"; then
  echo "installing the end-to-end test packages (npm ci in $e2e)"
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$e2e/package-lock.json" "$stamp"
fi
