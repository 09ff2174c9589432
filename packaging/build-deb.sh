#!/bin/bash
# Builds the ostrik-agent Debian package from built files:
#   build-deb.sh --version V --out DIR --ostrikd FILE --ctl FILE [--lib FILE]...
# writes DIR/ostrik-agent_V_amd64.deb and prints its path. --lib files go to /usr/lib/ostrik/
# (the preload library and the eBPF objects). The tests build packages of the test daemon with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version="" out="" ostrikd="" ctl=""
libs=()
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --ostrikd) ostrikd=$2; shift 2 ;;
    --ctl) ctl=$2; shift 2 ;;
    --lib) libs+=("$2"); shift 2 ;;
    *) echo "build-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ] || [ -z "$out" ] || [ -z "$ostrikd" ] || [ -z "$ctl" ]; then
  echo "build-deb: --version, --out, --ostrikd and --ctl are required" >&2
  exit 2
fi
if ! [[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]]; then
  echo "build-deb: not a package version: $version" >&2
  exit 2
fi

mkdir -p "$out"
stage=$(mktemp -d "$out/.stage.XXXXXX")
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT
umask 022
install -d "$stage/DEBIAN" "$stage/usr/sbin" "$stage/usr/bin" "$stage/usr/lib/ostrik" \
  "$stage/lib/systemd/system" "$stage/etc/ostrik"
install -d -m 0700 "$stage/var/lib/ostrik"
install -m 0755 "$ostrikd" "$stage/usr/sbin/ostrikd"
install -m 0755 "$ctl" "$stage/usr/bin/ostrikctl"
for lib in "${libs[@]}"; do
  install -m 0644 "$lib" "$stage/usr/lib/ostrik/$(basename "$lib")"
done
# Debug information stays in the build tree; the eBPF objects keep theirs (the loader needs BTF).
for program in "$stage/usr/sbin/ostrikd" "$stage/usr/bin/ostrikctl" "$stage"/usr/lib/ostrik/*.so; do
  if [ -f "$program" ] && [ "$(head -c 4 "$program")" = $'\x7fELF' ]; then
    strip --strip-debug "$program"
  fi
done
install -m 0644 "$here/ostrikd.service" "$stage/lib/systemd/system/ostrikd.service"
install -m 0644 "$here/ostrik.conf" "$stage/etc/ostrik/ostrik.conf"
install -m 0644 "$here/debian/conffiles" "$stage/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" "$here/debian/control.in" >"$stage/DEBIAN/control"
deb="$out/ostrik-agent_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb.tmp" >/dev/null
mv -f "$deb.tmp" "$deb"
echo "$deb"
