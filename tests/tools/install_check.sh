#!/usr/bin/env bash
# Installs the library from a build folder into a temporary prefix and builds and runs a small
# host against the installed copy twice: once found through its CMake package, once through
# pkg-config. readelf judges the library's SONAME and what the host needs at run time.
#   install_check.sh <build folder> <host source folder> <C++ compiler> [extra compiler flags]
set -euo pipefail
build=$1 host_src=$2 cxx=$3 extra=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/custrel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libcustrel.so.*.*.*' -print -quit)")
real=$(find "$libdir" -maxdepth 1 -name 'libcustrel.so.*.*.*' -print -quit)
[ -n "$real" ] || { echo "no versioned library installed"; exit 1; }
soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libcustrel.so.0" ] || { echo "SONAME is '$soname'"; exit 1; }
[ "$(readlink "$libdir/libcustrel.so")" = "$soname" ] || { echo "no development link"; exit 1; }
[ -f "$prefix/include/custrel/custrel.h" ] || { echo "headers missing"; exit 1; }
# The modules and programs of our own that the build placed beside the library go to its module
# folder, lib/custrel/, and nothing but the library itself lies in the library folder, where
# ldconfig would list it as a library of the system.
for module in "$build"/lib*.so "$build"/custrel-*; do
  [ -f "$module" ] || continue
  case "$(basename "$module")" in libcustrel.so) continue ;; esac
  [ -f "$libdir/custrel/$(basename "$module")" ] ||
    { echo "module $(basename "$module") not installed in $libdir/custrel"; exit 1; }
done
[ -x "$libdir/custrel/custrel-regedit" ] || { echo "the registry editor is not installed"; exit 1; }
others=$(find "$libdir" -maxdepth 1 -type f ! -name 'libcustrel.so.*' -printf '%f\n')
[ -z "$others" ] || { echo "installed beside the library: $others"; exit 1; }
# Only the public headers are installed.
if find "$prefix/include" -path '*platform*' | grep -q .; then echo "internal headers installed"; exit 1; fi

check_host() {  # <what> <program>
  local what=$1 program=$2
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libcustrel[^]]*\)\]/\1/p')
  [ "$needed" = "$soname" ] || { echo "$what: host needs '$needed'"; exit 1; }
  mkdir -p "$work/data-$what"
  out=$(LD_LIBRARY_PATH="$libdir" "$program" "$work/data-$what")
  [ "$out" = "host ok" ] || { echo "$what: host said '$out'"; exit 1; }
  echo "$what: $out"
}

# Through the CMake package, with nothing but the prefix to go on.
cmake -S "$host_src" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/host-cmake" >/dev/null
check_host cmake "$work/host-cmake/host"

# Through pkg-config, as a plain compiler line.
pc=$(find "$prefix" -name custrel.pc -print -quit)
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $extra $(pkg-config --cflags custrel) "$host_src/host.cpp" \
  $(pkg-config --libs custrel) -o "$work/host-pkgconfig"
check_host pkgconfig "$work/host-pkgconfig"
