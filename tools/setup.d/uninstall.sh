#!/usr/bin/env bash
# The uninstaller's Japanese end-to-end test runs Wine under LC_ALL=ja_JP.UTF-8; the locale must exist.
set -euo pipefail
if locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then
  exit 0
fi
sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
if [ -f /etc/locale.gen ] && grep -q '^# *ja_JP.UTF-8 UTF-8' /etc/locale.gen; then
  $sudo sed -i 's/^# *\(ja_JP.UTF-8 UTF-8\)/\1/' /etc/locale.gen
elif ! grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
  echo 'ja_JP.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
fi
$sudo locale-gen >/dev/null
