#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as `make install` does, and builds a tiny C program
# against the installed copy twice: with pkg-config and with find_package(nessel). Each program
# must run against the installed library and print the expected line. The .pc file must also
# work relocated (pkg-config --define-prefix), and `man` must find the library's page under the
# name of every exported function.
set -euo pipefail
cmake_cmd=$1 build=$2 prefix=$3 libdir=$4 cc=$5 here=$6 mandir=$7 exports=$8

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
expected="cbd8a7b341bd9b02 42"

# The install's record goes beside it: the build's own record is the user's last `make install`.
CORVEL_INSTALL_RECORD="$dest/record.cmake" DESTDIR="$dest" "$cmake_cmd" --install "$build" >/dev/null
lib="$dest$libdir"

# The library with its soname chain, and the soname programs record.
[ -L "$lib/libnessel.so" ] || fail "no libnessel.so link in $lib"
[ -L "$lib/libnessel.so.1" ] || fail "no libnessel.so.1 link in $lib"
soname=$(readelf -d "$lib/libnessel.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libnessel.so.1 ] || fail "soname is '$soname'"

# pkg-config: the .pc file names the final prefix; the sysroot points it into DESTDIR.
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$dest" pkg-config --cflags --libs nessel)
case "$flags" in *"-I$dest$prefix/include/nessel"*) ;; *) fail "pkg-config flags '$flags' miss the installed headers" ;; esac
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" $flags -o "$dest/consumer-pc"
out=$(LD_LIBRARY_PATH="$lib" "$dest/consumer-pc")
[ "$out" = "$expected" ] || fail "pkg-config build printed '$out', expected '$expected'"
ldd_line=$(LD_LIBRARY_PATH="$lib" ldd "$dest/consumer-pc" | grep libnessel)
case "$ldd_line" in *"libnessel.so.1 => $lib/"*) ;; *) fail "pkg-config build loads '$ldd_line'" ;; esac

# Relocated: with --define-prefix the prefix comes from where the .pc file lies, no sysroot needed.
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --define-prefix --cflags --libs nessel)
case "$flags" in *"-I$dest$prefix/include/nessel"*"-L$lib "*) ;; *) fail "relocated pkg-config flags '$flags' miss the installed tree" ;; esac

# Every exported function's name leads `man` to the library's page.
for f in $(grep -v '^#' "$exports"); do
  [ -f "$dest$mandir/man3/$f.3" ] || fail "no man page link for $f"
  man --manpath="$dest$mandir" -w "$f" >/dev/null 2>&1 || fail "man does not find $f"
done
page=$(MANWIDTH=80 man --manpath="$dest$mandir" -P cat hashmap_set 2>/dev/null)
case "$page" in *"LIBNESSEL(3)"*hashmap_put*) ;; *) fail "man hashmap_set does not show the library's page" ;; esac

# find_package: the package must be the one just installed, not one elsewhere on the system.
"$cmake_cmd" -S "$here/consumer" -B "$dest/consumer-build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$dest$prefix" >/dev/null
found_dir=$(sed -n 's/^nessel_DIR:PATH=//p' "$dest/consumer-build/CMakeCache.txt")
[ "$found_dir" = "$lib/cmake/nessel" ] || fail "find_package found '$found_dir'"
"$cmake_cmd" --build "$dest/consumer-build" >/dev/null
out=$(LD_LIBRARY_PATH="$lib" "$dest/consumer-build/consumer")
[ "$out" = "$expected" ] || fail "find_package build printed '$out', expected '$expected'"

echo "install test: pkg-config and find_package builds both run against $lib"
