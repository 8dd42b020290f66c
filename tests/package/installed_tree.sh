#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a scratch prefix and uses it as an outside
# project would: the expected files in their places, libvrbsec's SONAME, and
# a C consumer built against the installed vrbsec three ways (pkg-config,
# CMake package shared, CMake package static) and run; and what the installed
# configuration lets in, with the key the package's postinst makes
# (shipped_config.sh).
# Usage: installed_tree.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION MINT_TOKEN
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 mint=$5
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
fail() { echo "installed tree: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"
libdir=$(find "$prefix" -name pkgconfig -type d -path '*/lib*' -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || fail "no pkgconfig directory installed"
rel=${libdir#"$prefix"/}

for f in \
  "$rel/qvesm/libqvesm.so" \
  "$rel/libvrbsec.so.$version" "$rel/libvrbsec.so.1" "$rel/libvrbsec.so" "$rel/libvrbsec.a" \
  "$rel/pkgconfig/vrbsec.pc" \
  "$rel/cmake/vrbsec/vrbsecConfig.cmake" "$rel/cmake/vrbsec/vrbsecConfigVersion.cmake" \
  "$rel/cmake/vrbsec/vrbsecTargets.cmake" \
  include/qvesm/vrbsec.h include/qvesm/host_abi.h include/qvesm/version.h \
  bin/qvhost sbin/vrbusers \
  etc/qvesm/qvesm.ini etc/pam.d/qvesm \
  share/man/man1/qvhost.1.gz share/man/man8/vrbusers.8.gz share/man/man8/pam_qvesm.8.gz \
  share/man/man5/qvesm.ini.5.gz share/man/man5/vrbusers.dat.5.gz \
  share/doc/qvesm/deploy.md share/doc/qvesm/configuration.md
do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -L "$prefix/$rel/libvrbsec.so.1" ] || fail "libvrbsec.so.1 is not a link to the versioned file"

soname=$(readelf -d "$prefix/$rel/libvrbsec.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libvrbsec.so.1 ] || fail "SONAME is '$soname', not libvrbsec.so.1"
# Both forms of the library offer the public routines and nothing else.
public="zQt_CheckPasswordHash zQt_DeleteUser zQt_Free zQt_GetUserCred zQt_ListUsers zQt_MakePasswordHash zQt_ReadUserInfo zQt_WriteUserInfo"
for lib in "$rel/libvrbsec.a" "$rel/libvrbsec.so.$version"; do
  globals=$(nm -g --defined-only "$prefix/$lib" | awk 'NF == 3 {print $3}' | sort -u | tr '\n' ' ')
  [ "$globals" = "$public " ] || fail "$lib defines globally: $globals"
done

# The installed qvhost runs the installed module from the installed sample.
out=$("$prefix/bin/qvhost" --module "$prefix/$rel/qvesm/libqvesm.so" version)
[ "$out" = "QV ESM version $version" ] || fail "installed qvhost printed '$out'"
# Without --module it finds the installed module from where it stands.
out=$("$prefix/bin/qvhost" version)
[ "$out" = "QV ESM version $version" ] || fail "installed qvhost did not find its module: '$out'"
"$prefix/bin/qvhost" --module "$prefix/$rel/qvesm/libqvesm.so" \
  --config "$prefix/etc/qvesm/qvesm.ini" --instance "pkgtest$$" init >"$work/init.out" 2>&1 ||
  { cat "$work/init.out" >&2; fail "installed module refused the installed configuration"; }
grep -q "QV ESM initialized" "$work/init.out" || fail "no initialisation message: $(cat "$work/init.out")"
"$source/tests/package/shipped_config.sh" "$prefix" "$prefix/bin/qvhost" \
  "$prefix/$rel/qvesm/libqvesm.so" "$mint" "$source/packaging/debian/qvesm/postinst" \
  "$source/packaging/debian/qvesm/postrm" "$work/shipped" || fail "the shipped configuration"

# pkg-config, shared.
export PKG_CONFIG_PATH=$prefix/$rel/pkgconfig
[ "$(pkg-config --modversion vrbsec)" = "$version" ] || fail "vrbsec.pc names another version"
# shellcheck disable=SC2046,SC2086
"${CC:-cc}" ${CONSUMER_CFLAGS:-} ${CONSUMER_LDFLAGS:-} -o "$work/consumer-pc" \
  "$source/tests/package/consumer/consumer.c" $(pkg-config --cflags --libs vrbsec) ||
  fail "pkg-config consumer did not build"
LD_LIBRARY_PATH=$prefix/$rel "$work/consumer-pc" "$work/users-pc.dat" "$version" ||
  fail "pkg-config consumer failed"

# CMake package, shared and static.
for link in shared static; do
  cmake -S "$source/tests/package/consumer" -B "$work/consumer-$link" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DVRBSEC_LINK=$link -DCMAKE_C_COMPILER="${CC:-cc}" \
    -DCMAKE_C_FLAGS="${CONSUMER_CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_LDFLAGS:-}" \
    >"$work/consumer-$link.log" 2>&1 ||
    { cat "$work/consumer-$link.log" >&2; fail "CMake consumer ($link) did not configure"; }
  cmake --build "$work/consumer-$link" >>"$work/consumer-$link.log" 2>&1 ||
    { cat "$work/consumer-$link.log" >&2; fail "CMake consumer ($link) did not build"; }
  needed=$(readelf -d "$work/consumer-$link/consumer" | grep -c 'NEEDED.*libvrbsec' || true)
  if [ $link = shared ]; then
    [ "$needed" = 1 ] || fail "shared consumer does not need libvrbsec"
    readelf -d "$work/consumer-$link/consumer" | grep 'NEEDED.*\[libvrbsec.so.1\]' >/dev/null ||
      fail "shared consumer does not link by the SONAME"
  else
    [ "$needed" = 0 ] || fail "static consumer still needs libvrbsec"
  fi
  "$work/consumer-$link/consumer" "$work/users-$link.dat" "$version" || fail "CMake consumer ($link) failed"
done
echo "installed tree: files, SONAME, installed qvhost and module, shipped configuration, three consumers: all good"
