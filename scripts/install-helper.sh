#!/usr/bin/env bash
# Installs the sleep helper as a systemd system service and allows the
# Tarnwick that `make run` built, run by the user who asked, to use it.
# Needs root: the helper holds system sleep off for everyone.
set -euo pipefail
build=${1:-build-run}
helper="$build/sleep-helper/TarnwickSleepHelper"
app="$build/app/Tarnwick"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "install-helper: needs root" >&2
  exit 1
fi
for f in "$helper" "$app"; do
  [ -x "$f" ] || { echo "install-helper: $f was not built" >&2; exit 1; }
done
user_id=${SUDO_UID:-$(stat -c %u "$app")}
app_path=$(realpath "$app")

install -d -m 0755 /usr/local/libexec/tarnwick /etc/tarnwick
install -m 0755 "$helper" /usr/local/libexec/tarnwick/TarnwickSleepHelper
install -m 0644 sleep-helper/tarnwick-sleep-helper.service /etc/systemd/system/tarnwick-sleep-helper.service
# Root-owned and not writable by others, or the helper ignores it.
python3 -c 'import json,sys; print(json.dumps({"clients":[{"uid":int(sys.argv[1]),"executable":sys.argv[2]}]}))' \
  "$user_id" "$app_path" > /etc/tarnwick/sleep-helper.json.new
chmod 0644 /etc/tarnwick/sleep-helper.json.new
mv /etc/tarnwick/sleep-helper.json.new /etc/tarnwick/sleep-helper.json
systemctl daemon-reload
systemctl enable tarnwick-sleep-helper.service
systemctl restart tarnwick-sleep-helper.service
echo "install-helper: tarnwick-sleep-helper.service runs for uid $user_id, $app_path"
