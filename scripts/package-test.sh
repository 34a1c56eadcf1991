#!/usr/bin/env bash
# Builds the Debian packages (libdiskimage1, libdiskimage-dev, dsktool,
# python3-diskimage, nbdkit-plugin-diskimage) with dpkg-buildpackage from a
# clean copy of the sources, checks them with lintian (no errors allowed),
# removes the build tree, checks that apt can satisfy their dependencies,
# installs them and runs scripts/package-smoke.sh against the installed
# files.
#
# The installation is thrown away afterwards: dpkg installs into a private
# mount namespace whose /usr, /etc and /var are overlays on the real ones,
# so nothing on the machine changes and concurrent runs do not meet.  Where
# that is not possible (not root, or unshare refused), or with
# PACKAGE_INSTALL=system, it installs for real with apt and purges the
# packages at the end (refusing to start when one is installed already).
#
#   scripts/package-test.sh            JOBS=N limits build parallelism
#   KEEP_DEBS=DIR scripts/package-test.sh   also copies the .deb files to DIR
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-4}"
PACKAGES=(libdiskimage1 libdiskimage-dev dsktool python3-diskimage nbdkit-plugin-diskimage)
WORK="$(mktemp -d /tmp/diskimage-packages.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

for tool in dpkg-buildpackage lintian; do
  command -v "$tool" >/dev/null || { echo "package-test.sh: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

echo "--- sources into $WORK"
version="$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)"
src="$WORK/diskimage-$version"
mkdir "$src"
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not ignored: the working state, without builds.
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$src")
else
  tar -C "$ROOT" --exclude='./build*' --exclude='./out' --exclude='./.git' -cf - . | tar -C "$src" -xf -
fi

echo "--- dpkg-buildpackage -us -uc -b"
# The packages under test are built as a distribution builds them, except
# for what this test never looks at: no -dbgsym packages, and debug
# information of line tables only (-g1 after the distribution's -g), which
# takes a fifth of the compile time off.
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$JOBS nocheck noautodbgsym" \
        DEB_CFLAGS_APPEND=-g1 DEB_CXXFLAGS_APPEND=-g1 dpkg-buildpackage -us -uc -b) \
    >"$WORK/build.log" 2>&1; then
  tail -60 "$WORK/build.log"
  echo "package-test.sh: the package build failed" >&2
  exit 1
fi
debs=()
for p in "${PACKAGES[@]}"; do
  deb="$(ls "$WORK/${p}_${version}_"*.deb 2>/dev/null | head -1)"
  [ -n "$deb" ] || { echo "package-test.sh: $p was not built" >&2; exit 1; }
  debs+=("$deb")
done
ls -l "${debs[@]}"
if [ -n "${KEEP_DEBS:-}" ]; then mkdir -p "$KEEP_DEBS" && cp "${debs[@]}" "$KEEP_DEBS/"; fi

echo "--- lintian"
changes="$(ls "$WORK"/*.changes)"
lintian --fail-on error "$changes" | tee "$WORK/lintian.log" || {
  echo "package-test.sh: lintian reports errors" >&2
  exit 1
}

echo "--- the build tree is removed"
rm -rf "$src"

echo "--- dependencies (apt-get install --simulate)"
apt-get install --simulate --no-install-recommends -qq "${debs[@]}" >"$WORK/simulate.log" 2>&1 || {
  cat "$WORK/simulate.log"
  echo "package-test.sh: apt cannot install the packages" >&2
  exit 1
}

install_in_namespace() {  # the .deb files
  # Runs in a private mount namespace: overlays on /usr, /etc and /var with
  # their changes kept in a tmpfs that goes away with the namespace.
  set -euo pipefail
  local layer="$WORK/layers"
  mkdir -p "$layer"
  mount -t tmpfs diskimage-layers "$layer"
  for d in usr etc var; do
    mkdir -p "$layer/$d/upper" "$layer/$d/work"
    mount -t overlay "diskimage-$d" \
      -o "lowerdir=/$d,upperdir=$layer/$d/upper,workdir=$layer/$d/work" "/$d"
  done
  echo "--- dpkg -i (in a throwaway overlay of /usr, /etc and /var)"
  DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >"$WORK/dpkg.log" 2>&1 || {
    cat "$WORK/dpkg.log"
    return 1
  }
  bash "$SMOKE"
}

SMOKE="$WORK/package-smoke.sh"
cp "$ROOT/scripts/package-smoke.sh" "$SMOKE"
export WORK SMOKE
if [ "${PACKAGE_INSTALL:-namespace}" = namespace ] && [ "$(id -u)" -eq 0 ] &&
   unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private \
    bash -c "$(declare -f install_in_namespace); install_in_namespace \"\$@\"" install "${debs[@]}"
else
  echo "--- apt install ./*.deb (on the machine; purged at the end)"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  for p in "${PACKAGES[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
      echo "package-test.sh: $p is already installed; not touching the machine's packages" >&2
      exit 1
    fi
  done
  trap '$SUDO apt-get purge -y -qq "${PACKAGES[@]}" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
  bash "$SMOKE"
fi
echo "=== packages built, lintian clean, installed and smoke-tested ==="
