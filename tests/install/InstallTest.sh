#!/usr/bin/env bash
# What an administrator installs: `cmake --install` under a DESTDIR puts every
# piece where the system looks for it, the uninstall removes exactly that and
# leaves the staging root empty, the systemd units pass systemd's own check, and
# the Debian package holds the same files.
#   InstallTest.sh BUILD_DIR
set -u
build=$1
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "install"; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$stage$prefix
expect() {
  local found
  found=$(cd "$root" && compgen -G "$1" | head -n 1)
  [ -n "$found" ] || fail "nothing installed at $prefix/$1"
}
for piece in 'bin/imgmerge' 'lib*/libImgMerge.so*' 'lib*/libScribe.so' 'lib*/libSteward.so' 'lib*/libKiln.so' \
             'include/imgmerge/ImgMerge.h' 'lib*/pkgconfig/imgmerge.pc' 'share/imgmerge/language.ini' \
             'share/bash-completion/completions/imgmerge' 'share/man/man1/imgmerge.1' \
             'lib/systemd/system/imgmerge-backup@.service' 'lib/systemd/system/imgmerge-backup@.timer' \
             'share/doc/imgmerge/examples/example.conf'; do
  expect "$piece"
done

# The units name the installed program and pass systemd's own reading of them.
service=$root/lib/systemd/system/imgmerge-backup@.service
grep -q "^ExecStart=$prefix/bin/imgmerge backup " "$service" || fail "the service does not run $prefix/bin/imgmerge"
if command -v systemd-analyze >/dev/null; then
  units=$scratch/units
  mkdir -p "$units"
  # An instance of each template, its program path pointed at the staged one.
  sed "s#$prefix/bin/imgmerge#$root/bin/imgmerge#g" "$service" >"$units/imgmerge-backup@test.service"
  cp "$root/lib/systemd/system/imgmerge-backup@.timer" "$units/imgmerge-backup@test.timer"
  if ! out=$(cd "$units" && systemd-analyze verify --man=no ./imgmerge-backup@test.service ./imgmerge-backup@test.timer 2>&1); then
    echo "$out"; fail "systemd-analyze verify"
  elif echo "$out" | grep -i -E 'imgmerge-backup.*(unknown|invalid|failed|ignoring)'; then
    fail "systemd-analyze verify warned about our units"
  fi
fi

DESTDIR=$stage cmake -P "$build/Uninstall.cmake" >"$scratch/uninstall.log" 2>&1 || { cat "$scratch/uninstall.log"; fail "uninstall"; }
left=$(find "$stage" -mindepth 1 2>/dev/null | head -n 5)
[ -z "$left" ] || fail "the uninstall left: $left"

# The package holds the same files as the install (under /usr).
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
  deb=$(compgen -G "$scratch/package/imgmerge_*.deb" | head -n 1)
  if [ -z "$deb" ]; then
    fail "no imgmerge_VERSION_ARCH.deb"
  else
    contents=$(dpkg-deb -c "$deb")
    for piece in ./usr/bin/imgmerge '/libImgMerge.so' '/libSteward.so' '/libScribe.so' '/libKiln.so' \
                 ./usr/share/man/man1/imgmerge.1 ./usr/share/bash-completion/completions/imgmerge \
                 ./usr/lib/systemd/system/imgmerge-backup@.service ./usr/lib/systemd/system/imgmerge-backup@.timer \
                 ./usr/include/imgmerge/ImgMerge.h; do
      grep -q -F -- "$piece" <<<"$contents" || fail "the package lacks $piece"
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/imgmerge-backup@.service |
      grep -q '^ExecStart=/usr/bin/imgmerge backup ' || fail "the packaged service does not run /usr/bin/imgmerge"
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -q 'libc6' <<<"$depends" || fail "the package's dependencies were not read off its binaries: '$depends'"
  fi
fi
[ $failed -eq 0 ] && echo "install, uninstall and package: every piece where it belongs"
exit $failed
