# Sourced by the scripts that make or serve an installation as root: the
# accounts its programs run as, none of them root.
#   web_account      prints the web server's account (TALLRO_WEB_USER, default
#                    www-data), which runs lighttpd and the gateway
#   service_account  prints the account of tallrod and webtalyd
#                    (TALLRO_SERVICE_USER, default tallro), which owns db/; made
#                    when missing, as a packaged daemon's is: a system account
#                    without a home or a login shell; one that has a login
#                    shell is refused
#   as_account NAME COMMAND...  runs the command as that account alone
#   give_database TREE NAME     makes the tree's db/ that account's

web_account() {
  local name=${TALLRO_WEB_USER:-www-data}
  id -u "$name" >/dev/null 2>&1 || {
    echo "the web server's account $name does not exist (TALLRO_WEB_USER)" >&2
    return 1
  }
  printf '%s\n' "$name"
}

service_account() {
  local name=${TALLRO_SERVICE_USER:-tallro}
  if ! id -u "$name" >/dev/null 2>&1; then
    # Another script may make it at the same time: what counts is that it is there.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$name" >/dev/null 2>&1 || true
    id -u "$name" >/dev/null 2>&1 || {
      echo "the service account $name could not be made (TALLRO_SERVICE_USER)" >&2
      return 1
    }
  fi
  # The web server's account would own the database; root would run the daemons.
  # Compared by number: either may be named by its number or by another name.
  local uid web_uid
  uid=$(id -u "$name")
  web_uid=$(id -u "${TALLRO_WEB_USER:-www-data}" 2>/dev/null)
  if [ "$uid" -eq 0 ] || [ "$uid" = "$web_uid" ]; then
    echo "the service account $name is root or the web server's account (TALLRO_SERVICE_USER)" >&2
    return 1
  fi
  # A name already taken by an account that is logged in to (a person's) is not
  # the daemons' own. An empty shell field is /bin/sh.
  local shell
  shell=$(getent passwd "$name" | cut -d: -f7)
  if grep -qxF -- "${shell:-/bin/sh}" /etc/shells 2>/dev/null; then
    echo "the service account $name has a login shell: not an account of its own (TALLRO_SERVICE_USER)" >&2
    return 1
  fi
  printf '%s\n' "$name"
}

as_account() {
  local name=$1
  shift
  setpriv --reuid="$name" --regid="$(id -g "$name")" --clear-groups -- "$@"
}

give_database() {
  # A db/ that is not the account's (made just now, or by a version that ran
  # the daemons as root) has been root's alone so far: nothing in it was
  # placed by another account for the chown to follow.
  # By number: the account may be named by its number, which chown takes only
  # with a group given.
  local uid gid
  uid=$(id -u "$2") && gid=$(id -g "$2") || return 1
  [ "$(stat -c %u "$1/db")" = "$uid" ] || chown -R "$uid:$gid" "$1/db"
}
