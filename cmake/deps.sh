# Sourced by the launchers: installs the Debian packages the build needs, once.
mv_packages="cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev nlohmann-json3-dev libreadline-dev libspdlog-dev libcpp-httplib-dev pkg-config"

# The Windows cross-build and the runtime its test runs under (./run-tests windows).
mv_windows_packages="googletest g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine64 wine curl"

# The console's browser tests: Debian's browser and its driver, where they can be installed; the
# tests say they skipped where they cannot.
mv_browser_packages="chromium chromium-driver python3-selenium"

mv_install_browser() {
  local mv_packages="$mv_browser_packages"
  if ! (mv_install_deps) >/dev/null 2>&1; then
    echo "note: $mv_browser_packages could not be installed: the console's browser tests will be skipped" >&2
  fi
  return 0
}

mv_install_deps() {
  local missing=() p
  for p in $mv_packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then sudo="sudo -n"
    else
      echo "error: these Debian packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
      echo "       install them (apt-get install ${missing[*]}) and run again." >&2
      return 1
    fi
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 \
    || { $sudo apt-get update >&2 && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# mv_build PRESET [TARGET...]: configure once, build incrementally (everything, or just TARGETs).
mv_build() {
  local preset=$1 root targets=()
  shift
  [ $# -gt 0 ] && targets=(--target "$@")
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cd "$root" || return 1
  # Configured afresh when the presets changed since, so that a build folder never keeps the
  # cached settings of an older preset (its list of folders, its flags).
  if [ ! -f "build/$preset/CMakeCache.txt" ] || [ CMakePresets.json -nt "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" >&2 || return 1
  fi
  cmake --build --preset "$preset" "${targets[@]}" >&2
}
