# The update as a person takes it on the booted system, sourced by system_session.sh (the
# fixture's helpers: inside, as_user, x, wait_until, control, open_session, windows_of, title...).
#
# The program is started from the user's session as a desktop's launcher starts applications,
# in a scope of its own under the user's service manager (systemd-run --user --scope), with
# polkit's authentication agent registered for it. The stand-in offers the build repacked with
# its version raised, signed with a key of the run's own, which the program and the helper are
# given as their key (the helper through a drop-in of its unit, as an administrator sets it).
# The person presses Install, the agent asks for the administrator's password once and it is
# typed, the package is upgraded, and the program comes back at the new version, on its own, in
# the same scope and on the same display. See docs/system-test.md.
# shellcheck shell=bash disable=SC2154 # root, user, name, screen_dump...: the session's

admin=korvane-admin
update_shots=$root/build/screenshots/system/update
install_colour=9ab856

picture() { screen_picture "$update_shots" "$1"; } # NAME
# The middle of the area of the screen drawn in COLOUR (rrggbb), as "X Y".
colour_on_screen() { # COLOUR
  inside cat "$screen_dump" | python3 "$root/tests/support/colour_area.py" "$1"
}
offer_shown() { [ -n "$(x search --onlyvisible --name '^KORVANE$' 2>/dev/null)" ]; }
# The user's programs (pids), and the scope (cgroup) one runs in.
programs() { inside pgrep -u "$user" -x korvane || true; }
scope_of() { inside cat "/proc/$1/cgroup" | sed -n 's/^0::\|^1:name=systemd://p' | head -1; }
installed_version() { inside dpkg-query -W -f='${Version}' korvane; }
# Whether the agent asked for the password and was answered.
transcript=/home/$user/.cache/agent-transcript
agent_asked() { inside grep -q "AUTHENTICATION COMPLETE" "$transcript"; }
# The program that pressed Install is gone: the one the relay starts may already run when a
# quick install has ended before the look.
program_gone() { ! programs | grep -qx "$1"; } # FIRST-PID
came_back() { # FIRST-PID
  local pid
  pid=$(programs | head -1)
  [ -n "$pid" ] && [ "$pid" != "$1" ]
}

offer_raised() { # VERSION URL
  control "$(python3 -c 'import json, sys
print(json.dumps({"override": [{"path": "/versions/windows/ru", "body": json.dumps({"data": {
    "version": sys.argv[1], "version_int": int(sys.argv[1].split("-")[0].replace(".", "")),
    "url": sys.argv[2], "changelog": "Stand-in release notes for %s." % sys.argv[1]}})}]}))' "$1" "$2")"
}

# The program, as a desktop's launcher starts it: a scope of its own under the user's service
# manager, with the session's display.
launch_program() {
  inside setsid -f runuser -u "$user" -- env HOME="/home/$user" XDG_RUNTIME_DIR="/run/user/$(inside id -u "$user")" \
    systemd-run --user --scope --quiet --slice=app.slice --unit="app-korvane-$RANDOM" \
    env DISPLAY=:0 KORVANE_API_URL="$KORVANE_API_URL" KORVANE_IP_URL="$KORVANE_IP_URL" \
    KORVANE_SITE_URL="$KORVANE_SITE_URL" KORVANE_UPDATE_KEY="$update_key" /usr/bin/korvane \
    >/dev/null 2>&1 || fail "the launcher did not start the program"
}

update_and_come_back() {
  local work first first_scope relaunched at
  work=$(mktemp -d -t korvane-system-update.XXXXXX)
  # shellcheck source-path=SCRIPTDIR source=../../support/raised_package.sh
  source "$root/tests/support/raised_package.sh"
  raise_package "$deb" "$work" || fail "the raised package could not be made"
  local before
  before=$(installed_version)
  rm -rf "$update_shots"
  mkdir -p "$update_shots" "$KORVANE_LAB_STANDIN_DIR/downloads"
  cp "$update" "$update.sig" "$KORVANE_LAB_STANDIN_DIR/downloads/"

  # The helper's key, set for its unit by an administrator; the bus starts it with it.
  inside mkdir -p /etc/systemd/system/korvane-helper.service.d
  printf '[Service]\nEnvironment=KORVANE_UPDATE_KEY=%s\n' "$update_key" >"$work/key.conf"
  "$system" copy-in "$name" "$work/key.conf" /etc/systemd/system/korvane-helper.service.d/update-key.conf
  inside systemctl daemon-reload
  inside systemctl stop korvane-helper

  # An administrator of this machine (sudo, as the installer makes the first user), whose
  # password the person types.
  local secret
  secret=$(head -c 18 /dev/urandom | base64)
  inside useradd --groups sudo "$admin" || fail "useradd $admin"
  printf '%s:%s\n' "$admin" "$secret" | inside chpasswd || fail "chpasswd"
  as_user mkdir -p "/home/$user/.cache"
  printf '%s\n' "$secret" | as_user sh -c "umask 077 && cat >/home/$user/.cache/admin-password"
  "$system" copy-in "$name" "$root/tests/e2e/system/password_agent.py" /usr/local/lib/password_agent.py

  # The person's session (its own process stands for the desktop's), and the program started
  # from it.
  open_session sleep infinity
  user_manager() { inside systemctl is-active -q "user@$(inside id -u "$user").service"; }
  wait_until 20 user_manager || fail "the user's service manager did not start with the session"
  offer_raised "$raised" "$KORVANE_API_URL/downloads/${update##*/}"
  launch_program
  wait_until $limit offer_shown || fail "no update was offered"
  first=$(programs | head -1)
  first_scope=$(scope_of "$first")
  [[ $first_scope == */app.slice/app-korvane-*.scope ]] || fail "the program is not in a launcher's scope: $first_scope"
  # The authentication agent, for the program (pkttyagent registers for one process; a desktop's
  # graphical agent registers for the whole session).
  inside systemd-run --quiet --unit=korvane-agent --uid="$user" python3 /usr/local/lib/password_agent.py \
    "$first" "/home/$user/.cache/admin-password" "/home/$user/.cache/agent-ready" "$transcript" ||
    fail "the authentication agent did not start"
  wait_until 20 inside test -s "/home/$user/.cache/agent-ready" ||
    fail "the authentication agent was not registered: $(inside journalctl -q -u polkit -n 5 --no-pager)"
  step "the program runs in $first_scope; an authentication agent is registered for it"
  wait_until 10 colour_on_screen "$install_colour" >/dev/null || fail "the offer shows no Install button"
  picture offer
  at=$(colour_on_screen "$install_colour")
  # shellcheck disable=SC2086 # "X Y"
  x mousemove $at click 1
  # The offer goes at once: the program the relay starts asks again at its start and knows
  # itself by this build's number, and a quick install relaunches it before a later look. The
  # package stays served at the offer's address.
  offer_nothing
  step "Install pressed on the offer of $raised"

  wait_until 120 agent_asked || fail "the administrator's password was not asked: $(inside cat "$transcript")"
  picture handed-over
  wait_until $limit program_gone "$first" || fail "the program did not quit after Install"
  step "the administrator's password was typed; the program quit"

  upgraded() { [ "$(installed_version)" = "$raised" ]; }
  wait_until 300 upgraded || fail "the package is at $(installed_version), not $raised"
  wait_until $limit came_back "$first" || fail "the program did not come back"
  relaunched=$(programs | head -1)
  [ -z "$(inside dpkg --audit)" ] || fail "dpkg --audit: $(inside dpkg --audit)"
  inside journalctl -q -t KORVANE --no-pager | grep -qF "Install relay: version $raised is installed" ||
    fail "the update launcher did not see $raised installed"
  [ "$(scope_of "$relaunched")" = "$first_scope" ] || fail "the program came back in $(scope_of "$relaunched")"
  inside cat "/proc/$relaunched/environ" | tr '\0' '\n' | grep -qx "DISPLAY=:0" ||
    fail "the program came back on another display"
  wait_until $limit has_main || fail "the program came back without a window"
  # shellcheck disable=SC2034 # title() reads it
  window=$(windows_of main | head -1)
  wait_until $limit title_ends "- Disconnected" || fail "the program came back as $(title)"
  picture relaunched
  local asked
  asked=$(inside grep -c "AUTHENTICATING FOR com.korvane.helper.update" "$transcript" || true)
  [ "$asked" = 1 ] || fail "the administrator was asked $asked times: $(inside cat "$transcript")"
  step "upgraded $before -> $raised, dpkg --audit empty; the program came back on its own in its scope (password asked once)"

  inside kill -TERM "$relaunched"
  wait_until 20 program_gone "$relaunched" || fail "the program that came back did not quit"
  inside systemctl stop korvane-agent korvane-session
  inside rm -f "/home/$user/.cache/admin-password"
  rm -rf "$work"
}
