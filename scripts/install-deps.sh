#!/bin/sh
# Installs every Debian package the build, the server and the tests need. Safe to run again.
set -eu
PKGS="build-essential cmake pkg-config clang libclang-rt-14-dev \
  libsqlite3-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libre-dev libsystemd-dev systemd \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  sip-tester sqlite3 python3 python3-pytest python3-aiosmtpd python3-trustme iproute2 \
  kamailio kamailio-tls-modules baresip-core"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
# kamailio is a test peer only (each test starts its own on free ports): a system registrar that the
# package enabled and started under systemd is stopped again.
case " $missing " in
*" kamailio "*)
  if [ -d /run/systemd/system ]; then $SUDO systemctl disable --now kamailio >/dev/null 2>&1 || true; fi ;;
esac
