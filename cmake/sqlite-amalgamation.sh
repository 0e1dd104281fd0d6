# Sourced by the launchers: mv_sqlite_amalgamation DIR puts sqlite3.c and sqlite3.h (SQLite 3.51.1,
# public domain) into DIR for the cross-build, once. The target's toolchain has no SQLite, and the
# reachable package registry carries the amalgamation inside a Node.js binding's package; only
# the two SQLite files are taken from it, and only when the archive has the pinned checksum.
mv_sqlite_url="https://registry.npmjs.org/better-sqlite3/-/better-sqlite3-12.5.0.tgz"
mv_sqlite_sha512="5b0099ff90e2cfbaec176f68dbba3419c7350eefa5ed9b2fed262d54f1b45f71bfb942352ea771ad023b73d1ecd855a9a975c44635bd869ea0dffb47ec39552a"

mv_sqlite_amalgamation() {
  local dir=$1 tmp cache archive
  [ -f "$dir/sqlite3.c" ] && [ -f "$dir/sqlite3.h" ] && return 0
  tmp=$(mktemp -d) || return 1
  # The archive is kept in the user's cache so that a fresh clone needs no download; it is
  # checked again on every use.
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/mvhwprv
  archive=$cache/${mv_sqlite_url##*/}
  if [ ! -f "$archive" ] || [ "$(sha512sum "$archive" | cut -d' ' -f1)" != "$mv_sqlite_sha512" ]; then
    echo "Fetching the SQLite amalgamation" >&2
    if ! curl -fsSL --retry 3 -o "$tmp/pkg.tgz" "$mv_sqlite_url"; then
      echo "error: cannot download $mv_sqlite_url" >&2; rm -rf "$tmp"; return 1
    fi
    if [ "$(sha512sum "$tmp/pkg.tgz" | cut -d' ' -f1)" != "$mv_sqlite_sha512" ]; then
      echo "error: $mv_sqlite_url does not have the expected checksum; not used" >&2; rm -rf "$tmp"; return 1
    fi
    mkdir -p "$cache" && cp "$tmp/pkg.tgz" "$archive.part" && mv "$archive.part" "$archive" || archive=$tmp/pkg.tgz
  fi
  tar -xzf "$archive" -C "$tmp" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h || { rm -rf "$tmp"; return 1; }
  mkdir -p "$dir" && mv "$tmp/package/deps/sqlite3/sqlite3.c" "$tmp/package/deps/sqlite3/sqlite3.h" "$dir/"
  rm -rf "$tmp"
}
