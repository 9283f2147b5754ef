# Sourced by the scripts that make or serve an installation as root: the
# accounts its programs run as, none of them root.
#   web_account      prints the web server's account (TALLRO_WEB_USER, default
#                    www-data), which runs lighttpd and the gateway
#   service_account  prints the name of the account of tallrod and webtalyd
#                    (TALLRO_SERVICE_USER, default tallro, a name or a number
#                    as getent takes it), which owns db/; made when missing, as
#                    a packaged daemon's is: a system account without a home or
#                    a login shell, in a group of its own, its comment field
#                    marking it as the installation's. An existing one is taken
#                    only when own_service_account finds it plainly the
#                    installation's own
#   own_service_account NAME  whether an existing account may be the service
#                    account: a system account no other package or person
#                    uses, in a group no other account has. Not named by a
#                    number, not root nor the web server's account, no login
#                    shell, none of the accounts the base system ships, no
#                    other name of its number, below UID_MIN, its primary group
#                    the group of its name, not 0, none the base system ships,
#                    with no other member, no other account's primary and no
#                    other group entry of its number; and
#                    made for the installation: named tallro, or marked so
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

# The account databases, looked up through the name service; the tests put
# files of their own in their place.
passwd_entries() { getent passwd "$@"; }
group_entries() { getent group "$@"; }

# The accounts the base system ships for daemons and tools to share: Debian's
# base-passwd names them all; without it, the ones it has long shipped.
base_passwd_master=/usr/share/base-passwd/passwd.master
shared_account_names() {
  if [ -r "$base_passwd_master" ]; then
    cut -d: -f1 "$base_passwd_master"
  else
    printf '%s\n' root daemon bin sys sync games man lp mail news uucp proxy www-data backup \
      list irc gnats nobody _apt
  fi
}

# The groups the base system ships for shared use (users, staff, shadow, ...):
# Debian's base-passwd names them all; without it, the ones it has long shipped.
base_group_master=/usr/share/base-passwd/group.master
shared_group_names() {
  if [ -r "$base_group_master" ]; then
    cut -d: -f1 "$base_group_master"
  else
    printf '%s\n' root daemon bin sys adm tty disk lp mail news uucp man proxy kmem dialout fax \
      voice cdrom floppy tape sudo audio dip www-data backup operator list irc src shadow utmp \
      video sasl plugdev staff games users nogroup
  fi
}

# The account made for an installation: its default name, and the comment
# that marks one made under another name (TALLRO_SERVICE_USER). Earlier
# versions made tallro without the mark.
service_account_name=tallro
service_account_mark='tallro calendar service'

# Accounts from UID_MIN up are people's, as useradd counts them.
login_defs=/etc/login.defs
first_person_uid() {
  local uid
  uid=$(awk '$1 == "UID_MIN" {print $2}' "$login_defs" 2>/dev/null | tail -n 1)
  [[ $uid =~ ^[0-9]+$ ]] || uid=1000
  printf '%s\n' "$uid"
}

service_account() {
  local name=${TALLRO_SERVICE_USER:-$service_account_name}
  # Scripts of ours started at once take turns (a lock on /etc, which no one
  # can plant or replace): a useradd that meets another's lock on the account
  # files takes back what it wrote, so an account looked at meanwhile shows a
  # group that comes and goes. Another program may still make it at the same
  # time: what counts is that it is there, and the account may show before
  # its group does: look again a few times before taking either for the answer.
  local try useradd
  # Debian keeps useradd in /usr/sbin, which a user's PATH may lack.
  useradd=$(command -v useradd || echo /usr/sbin/useradd)
  {
    flock 9
    for try in 1 2 3 4 5; do
      if [ -z "$(passwd_entries "$name" | head -n 1)" ]; then
        "$useradd" --system --user-group --no-create-home --home-dir /nonexistent \
          --shell /usr/sbin/nologin --comment "$service_account_mark" "$name" >/dev/null 2>&1 || true
      fi
      [ -n "$(passwd_entries "$name" | head -n 1)" ] &&
        ! service_account_fault "$name" >/dev/null && break
      sleep 1
    done
  } 9</etc
  [ -n "$(passwd_entries "$name" | head -n 1)" ] || {
    echo "the service account $name could not be made (TALLRO_SERVICE_USER)" >&2
    return 1
  }
  own_service_account "$name" || return 1
  # The account checked, by its name: getent takes a number for the account of
  # that number, but id, chown and setpriv take an account named so first.
  passwd_entries "$name" | head -n 1 | cut -d: -f1
}

own_service_account() {
  local why
  why=$(service_account_fault "$1") || return 0
  echo "the service account $1 $why: not an account of its own (TALLRO_SERVICE_USER)" >&2
  return 1
}

# Prints the first of the names LIST prints that is NAME, or whose entry in
# ENTRIES (passwd_entries or group_entries) has the number NUMBER; status 1
# when none is. The entries are asked for at once: a lookup is a process.
#   shipped_entry LIST ENTRIES NAME NUMBER
shipped_entry() {
  local list=$1 entries=$2 name=$3 number=$4 names
  mapfile -t names < <("$list" | grep -v '^$')
  ((${#names[@]})) || return 1
  { "$entries" "${names[@]}" || true; } |
    awk -F: -v name="$name" -v number="$number" -v names="${names[*]}" '
      !($1 in numbers) { numbers[$1] = $3 }
      END {
        count = split(names, list, " ")
        for (i = 1; i <= count; i++)
          if (list[i] == name || (list[i] in numbers && numbers[list[i]] == number)) {
            print list[i]
            exit 0
          }
        exit 1
      }'
}

# Prints what makes an existing account unfit to be the service account;
# status 1 (nothing printed) when it is fit.
service_account_fault() {
  local name=$1 entry account uid gid comment shell web_uid shared others group first_person
  # By name or by number, as getent takes either.
  entry=$(passwd_entries "$name" | head -n 1)
  [ -n "$entry" ] || { echo "does not exist"; return 0; }
  IFS=: read -r account _ uid gid comment _ shell <<<"$entry"
  # Its name goes to id, chown and setpriv, which would take a number for
  # another account when none is named so.
  if [[ $account =~ ^[0-9]+$ ]]; then
    echo "is named by a number"
    return 0
  fi
  # The web server's account would own the database; root would run the daemons.
  # Compared by number: either may be named by its number or by another name.
  web_uid=$(passwd_entries "${TALLRO_WEB_USER:-www-data}" | head -n 1 | cut -d: -f3)
  if [ "$uid" = 0 ] || [ "$uid" = "$web_uid" ]; then
    echo "is root or the web server's account"
    return 0
  fi
  # One that is logged in to is a person's. An empty shell field is /bin/sh.
  case ${shell:-/bin/sh} in
    /usr/sbin/nologin | /sbin/nologin | /bin/false | /usr/bin/false) ;;
    *) echo "has the login shell ${shell:-/bin/sh}"; return 0 ;;
  esac
  # Other daemons run as these: db/ with the site key would be theirs too.
  if shared=$(shipped_entry shared_account_names passwd_entries "$account" "$uid"); then
    echo "is $shared, which the base system ships for shared use"
    return 0
  fi
  # Another name of its number is another package's or a person's way in to
  # the same files.
  others=$(passwd_entries | awk -F: -v uid="$uid" -v name="$account" \
             '$3 == uid && $1 != name {print $1}' | head -n 3 | tr '\n' ' ')
  if [ -n "$others" ]; then
    echo "has the user ID $uid of ${others% } too"
    return 0
  fi
  first_person=$(first_person_uid)
  if ((uid >= first_person)); then
    echo "has the user ID $uid, a person's (UID_MIN is $first_person)"
    return 0
  fi
  # The daemons run in the account's primary group: root's would give them
  # group root, another account's would share their files with it.
  if [ "$gid" = 0 ]; then
    echo "has group root as its primary group"
    return 0
  fi
  # A group the base system ships has other members, or rights of its own
  # (shadow reads the passwords), whatever accounts have it as their primary.
  group=$(group_entries "$gid" | head -n 1)
  if shared=$(shipped_entry shared_group_names group_entries \
    "$(cut -d: -f1 <<<"$group")" "$gid"); then
    echo "has $shared as its primary group, which the base system ships for shared use"
    return 0
  fi
  # A second group entry of the number (made with --non-unique, or by hand)
  # is the same group to the system: its members get the account's files.
  others=$(group_entries | awk -F: -v gid="$gid" -v name="${group%%:*}" \
             '$3 == gid && $1 != name {print $1}' | head -n 3 | tr '\n' ' ')
  if [ -n "$others" ]; then
    echo "shares its primary group number $gid with the group ${others% }"
    return 0
  fi
  # Members listed in the group share it as much as accounts whose primary it is,
  # in every entry of its number: the system grants each, also a second line of
  # the same name.
  others=$(group_entries | awk -F: -v gid="$gid" '$3 == gid {print $4}' | tr ',' '\n' |
             grep -vxF -e "$account" -e '' | awk '!seen[$0]++' | head -n 3 | tr '\n' ' ') || true
  if [ -n "$others" ]; then
    echo "shares its primary group $gid with its members ${others% }"
    return 0
  fi
  others=$(passwd_entries | awk -F: -v uid="$uid" -v gid="$gid" \
             '$3 != uid && $4 == gid {print $1}' | head -n 3 | tr '\n' ' ')
  if [ -n "$others" ]; then
    echo "shares its primary group $gid with ${others% }"
    return 0
  fi
  # A group of another name is another package's (ssl-cert) or a team's, with
  # rights or members to come; the account's own is made with it, as useradd
  # --user-group does.
  if [ "$(group_entries "$account" | head -n 1 | cut -d: -f3)" != "$gid" ]; then
    echo "has the group ${group%%:*}${group:+ }($gid) as its primary group, not one of its own name"
    return 0
  fi
  # Fit as it is, but another package's daemon (messagebus) is too: only one
  # made for the installation is taken.
  if [ "$account" != "$service_account_name" ] && [ "$comment" != "$service_account_mark" ]; then
    echo "was not made for the installation: it is not named $service_account_name, and its" \
         "comment field is not \"$service_account_mark\" (usermod --comment marks one)"
    return 0
  fi
  return 1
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
