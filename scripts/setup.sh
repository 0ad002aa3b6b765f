#!/usr/bin/env bash
# Installs what building and testing need: Debian packages, then the page's npm packages from
# the lock file. Quick and silent when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssh-dev libssl-dev libasio-dev liblmdb-dev nlohmann-json3-dev uuid-dev libsodium-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs npm
  openssh-server openssh-client iproute2 util-linux procps python3
  xvfb xauth webkit2gtk-driver xclip dbus dbus-x11 gnome-keyring libsecret-tools
  wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node and npm may come from outside Debian on some machines; accept what is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi
