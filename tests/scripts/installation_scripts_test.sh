#!/usr/bin/env bash
# scripts/make-installation.sh and scripts/serve-installation.sh on trees that
# stand in their way: each must fail with a status, never report success, and a
# later run must still make or serve a whole installation. Then run-demo.sh's
# check, with the build folder named relative to where it is typed, and the
# number of build jobs it and scripts/test.sh take from JOBS.
#   tests/scripts/installation_scripts_test.sh SOURCE_DIR BUILD_DIR
# Status 77 (a skip) without the image drawing or lighttpd. Every server binds
# 127.0.0.1 and is stopped before the test ends.
set -uo pipefail
source_dir=$1 build=$2
make=$source_dir/scripts/make-installation.sh
serve=$source_dir/scripts/serve-installation.sh
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "SKIPPED: no python3-pil"; exit 77; }
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
[ -x "$lighttpd" ] || { echo "SKIPPED: no lighttpd"; exit 77; }
. "$source_dir/scripts/installation-programs.sh"
tallrod=$(installation_program "$build" tallrod) || exit 1
webtalyd=$(installation_program "$build" webtalyd) || exit 1

work=$(mktemp -d /tmp/tallro-scripts-test-XXXXXX)
chmod 0755 "$work"
serve_pid=''
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill -TERM "$serve_pid" 2>/dev/null
    wait "$serve_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# --- make-installation: what it takes and what stands in its way ----------
# name | offset | set-up of the tree before the run | status expected
cases=(
  "offset 10000|10000|:|2"
  "offset -1|-1|:|2"
  "offset 1e3|1e3|:|2"
  "offset 07|07|:|0"
  "a file where a language folder goes|0|mkdir -p resources && echo x >resources/En_US|1"
  "a folder where the password list goes|0|mkdir -p demo-passwords/x|1"
  "a db/ of another run that is not empty|0|mkdir -p db/old|1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name offset setup want <<<"$c"
  tree="$work/make $name"
  mkdir -p "$tree"
  (cd "$tree" && eval "$setup")
  bash "$make" --tree "$tree" --build "$build" --offset "$offset" >"$work/out" 2>&1
  got=$?
  ((got == want)) || fail "make-installation, $name: status $got, not $want: $(cat "$work/out")"
done
grep -qx 'localhost:7' "$work/make offset 07/cgi-bin/webtaly.allow" ||
  fail "offset 07 is not allowed as localhost:7"

# After a failed run, the next makes the whole demo: a database, its passwords.
tree="$work/make a folder where the password list goes"
rm -rf "$tree/demo-passwords"
if ! bash "$make" --tree "$tree" --build "$build" >"$work/out" 2>&1; then
  fail "make-installation after a failed run: $(cat "$work/out")"
elif ! grep -q '^alice ' "$tree/demo-passwords" 2>/dev/null; then
  fail "make-installation after a failed run left no password for alice"
elif [ -z "$(ls -A "$tree/db/database/events" 2>/dev/null)" ]; then
  fail "make-installation after a failed run left a database without items"
fi

# A tree whose path has blanks, quotes, & and a link in it.
odd="$work/it's a \"tree\" & more"
mkdir -p "$odd"
ln -s "$odd" "$work/link"
if bash "$make" --tree "$work/link" --build "$build" --offset 0 >"$work/out" 2>&1; then
  for file in htdocs/login.html cgi-bin/webtaly.cgi icons/favicon.png demo-passwords db/users; do
    [ -e "$odd/$file" ] || fail "the tree with an odd path lacks $file"
  done
else
  fail "make-installation on a tree with an odd path: $(cat "$work/out")"
fi

# --- serve-installation: a second run and a taken port ---------------------
offset='' port=''
for ((tries = 0; tries < 200; tries++)); do
  offset=$((50 * (20 + RANDOM % 175) + RANDOM % 25))
  port=$((20000 + RANDOM % 10000))
  in_use $((3726 + offset)) || in_use $((3751 + offset)) || in_use "$port" ||
    in_use $((port + 1)) || break
done
first="$work/first"
second="$work/second"
# The first tree is a linked domain's: it is given the other domain's key.
head -c 32 /dev/urandom >"$work/linked.key"
bash "$make" --tree "$first" --build "$build" --offset "$offset" \
  --site-key "$work/linked.key" >/dev/null &&
  bash "$make" --tree "$second" --build "$build" --offset $((offset + 1)) >/dev/null ||
  { echo "FAILED: the trees to serve were not made" >&2; exit 1; }
serve_args=(--tallrod "$tallrod" --webtalyd "$webtalyd")

# --- make-installation --site-key: a linked domain's key --------------------
# It is laid beside a whole record of proofs taken under it (none), both the
# account's that owns db/ and no other's; a key that is no key, or another
# key than the tree's, stops a run that leaves the tree's key as it was.
server_dir=$first/db/database/server
cmp -s "$work/linked.key" "$server_dir/site.key" || fail "--site-key did not lay the key"
[ "$(cat "$server_dir/proof.nonces" 2>/dev/null)" = $'proof nonces v2\nend 0' ] ||
  fail "--site-key laid no empty record beside the key"
for file in site.key proof.nonces; do
  [ "$(stat -c %a:%u "$server_dir/$file")" = "600:$(stat -c %u "$first/db")" ] ||
    fail "$file is not db/'s owner's alone: $(stat -c %a:%U "$server_dir/$file")"
done
head -c 31 /dev/urandom >"$work/short.key"
head -c 32 /dev/urandom >"$work/other.key"
ln -s "$work/linked.key" "$work/link.key"
# key | status | what it is
key_cases=(
  "$work/linked.key|0|the tree's own key again"
  "$work/other.key|1|another key than the tree's"
  "$work/short.key|1|31 bytes"
  "$work/link.key|1|a symbolic link"
  "$work/missing.key|1|no file"
)
for c in "${key_cases[@]}"; do
  IFS='|' read -r key want name <<<"$c"
  bash "$make" --tree "$first" --build "$build" --offset "$offset" --site-key "$key" \
    >"$work/out" 2>&1
  got=$?
  ((got == want)) ||
    fail "make-installation --site-key, $name: status $got, not $want: $(cat "$work/out")"
  cmp -s "$work/linked.key" "$server_dir/site.key" || fail "--site-key, $name: the key changed"
done
# On a fresh tree too a key that is none stops the run, before anything is
# laid out.
head -c 33 /dev/urandom >"$work/long.key"
# key | what it is
fresh_key_cases=(
  "$work/short.key|31 bytes"
  "$work/long.key|33 bytes"
  "$work/link.key|a symbolic link to a key"
  "$work/missing.key|no file"
  "$work|a folder"
)
for c in "${fresh_key_cases[@]}"; do
  IFS='|' read -r key name <<<"$c"
  bash "$make" --tree "$work/fresh" --build "$build" --offset "$offset" --site-key "$key" \
    >"$work/out" 2>&1
  got=$?
  ((got == 1)) ||
    fail "make-installation --site-key on a fresh tree, $name: status $got, not 1: $(cat "$work/out")"
  [ ! -e "$work/fresh" ] || fail "make-installation --site-key on a fresh tree, $name: laid a tree"
  rm -rf "$work/fresh"
done
# The tree's key the same bytes, but none the server takes: the run says so,
# rather than hold on a FIFO or leave a tree whose server will not start.
# set-up of the tree's key | what it is
tree_key_cases=(
  "ln -s $work/linked.key KEY|a symbolic link to the same key"
  "mkfifo KEY|a FIFO"
  "cp $work/linked.key KEY && chmod 0640 KEY|the same key, open to the group"
)
mv "$server_dir/site.key" "$work/tree.key"
for c in "${tree_key_cases[@]}"; do
  IFS='|' read -r setup name <<<"$c"
  (cd "$server_dir" && eval "${setup//KEY/site.key}") || fail "--site-key, $name: no set-up"
  timeout 60 bash "$make" --tree "$first" --build "$build" --offset "$offset" \
    --site-key "$work/linked.key" >"$work/out" 2>&1
  got=$?
  ((got == 1)) ||
    fail "make-installation --site-key, the tree's key $name: status $got, not 1: $(cat "$work/out")"
  rm -f "$server_dir/site.key"
done
mv "$work/tree.key" "$server_dir/site.key"
# Serves the first tree in the background until it says it serves (or ends).
# A loaded machine may take long to start the three programs: the script's
# own limit for each, then ours for the whole, leave it time.
serve_first() {
  # Emptied first: the last run's "serving" is not taken for this one's.
  : >"$work/first.out"
  TALLRO_START_SECONDS=90 setpriv --pdeathsig TERM -- bash "$serve" --tree "$first" \
    --port "$port" --offset "$offset" "${serve_args[@]}" >"$work/first.out" 2>&1 &
  serve_pid=$!
  local limit=$((SECONDS + 240))
  while ((SECONDS < limit)); do
    grep -q '^serving' "$work/first.out" && break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
}
stop_first() {
  kill -TERM "$serve_pid" 2>/dev/null
  wait "$serve_pid"
  status=$?
  serve_pid=''
  ((status == 0)) || fail "the first run ended with status $status: $(cat "$work/first.out")"
}

# Served as root: which account each program runs as, and who may write where
# root writes.
. "$source_dir/scripts/accounts.sh"
check_accounts() {
  local tree=$1 web_user service_user name uids want file
  web_user=$(web_account) && service_user=$(service_account) || {
    fail "no web or service account"
    return
  }
  for name in tallrod webtalyd lighttpd; do
    uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$(cat "$tree/log/$name.pid")/status")
    case $name in
      lighttpd) want=$(id -u "$web_user") ;;
      *) want=$(id -u "$service_user") ;;
    esac
    [ "$uids" = "$want $want $want $want" ] ||
      fail "$name runs with user IDs $uids, not $want's alone"
  done
  [ "$(stat -c %U "$tree/db")" = "$service_user" ] || fail "db/ is not $service_user's"
  [ -s "$tree/log/lighttpd/lighttpd.log" ] || fail "lighttpd wrote no log/lighttpd/lighttpd.log"
  # What root writes: the lock, the configuration, the outputs and process IDs.
  for file in "$tree"/log/*; do
    [ -d "$file" ] && continue
    [ "$(stat -c %u "$file")" -eq 0 ] || fail "${file#"$tree/"} is not root's"
    for name in "$web_user" "$service_user"; do
      ! as_account "$name" test -w "$(dirname "$file")" ||
        fail "$name may write in the folder of ${file#"$tree/"}"
    done
  done
}

# An existing account is the service account only when it is plainly the
# installation's own; here on account databases of the test's own, as getent
# answers them (by name, or by number for a number).
# The accounts that pass every other check carry the mark of an account made
# for the installation in their comment field.
cat >"$work/passwd" <<'TEXT'
root:x:0:0:root:/root:/bin/bash
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
bin:x:2:2:bin:/bin:/usr/sbin/nologin
sync:x:4:65534:sync:/bin:/bin/sync
lp:x:7:7:lp:/var/spool/lpd:/usr/sbin/nologin
mail:x:8:8:mail:/var/mail:/usr/sbin/nologin
www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin
gnats:x:41:41:tallro calendar service:/var/lib/gnats:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
messagebus:x:100:102::/nonexistent:/usr/sbin/nologin
ssl-user:x:970:110:tallro calendar service:/nonexistent:/usr/sbin/nologin
polkitd:x:976:976:polkit:/nonexistent:/usr/sbin/nologin
systemd-timesync:x:977:977:systemd Time Synchronization:/:/usr/sbin/nologin
systemd-network:x:978:978:systemd Network Management:/:/usr/sbin/nologin
tallro:x:980:980::/nonexistent:/usr/sbin/nologin
daemon-too:x:1:985:tallro calendar service:/nonexistent:/usr/sbin/nologin
pair-one:x:986:502:tallro calendar service:/nonexistent:/usr/sbin/nologin
pair-two:x:987:502:tallro calendar service:/nonexistent:/usr/sbin/nologin
group-alone:x:989:60:tallro calendar service:/nonexistent:/usr/sbin/nologin
own:x:990:990:tallro calendar service:/nonexistent:/usr/sbin/nologin
sbin-nologin:x:991:991:tallro calendar service:/nonexistent:/sbin/nologin
bin-false:x:992:992:tallro calendar service:/nonexistent:/bin/false
usr-bin-false:x:993:993:tallro calendar service:/nonexistent:/usr/bin/false
empty-shell:x:994:994:tallro calendar service:/nonexistent:
bash-shell:x:995:995:tallro calendar service:/home/bash-shell:/bin/bash
sync-shell:x:996:996:tallro calendar service:/nonexistent:/bin/sync
group-root:x:997:0:tallro calendar service:/nonexistent:/usr/sbin/nologin
group-shared:x:998:501:tallro calendar service:/nonexistent:/usr/sbin/nologin
group-sharer:x:999:501:tallro calendar service:/nonexistent:/usr/sbin/nologin
alice:x:1000:1000:Alice:/home/alice:/bin/bash
alice-daemon:x:1000:1000:tallro calendar service:/nonexistent:/usr/sbin/nologin
high:x:1500:1500:tallro calendar service:/nonexistent:/usr/sbin/nologin
nobody-too:x:65534:65534:tallro calendar service:/nonexistent:/usr/sbin/nologin
listed:x:901:901:tallro calendar service:/nonexistent:/usr/sbin/nologin
shadow-group:x:902:42:tallro calendar service:/nonexistent:/usr/sbin/nologin
users-group:x:903:100:tallro calendar service:/nonexistent:/usr/sbin/nologin
team-group:x:904:2000:tallro calendar service:/nonexistent:/usr/sbin/nologin
renamed:x:905:2001:tallro calendar service:/nonexistent:/usr/sbin/nologin
member-self:x:906:906:tallro calendar service:/nonexistent:/usr/sbin/nologin
guild:x:907:907:tallro calendar service:/nonexistent:/usr/sbin/nologin
1010:x:911:911:tallro calendar service:/nonexistent:/usr/sbin/nologin
942:x:5000:5000:a person's:/home/942:/bin/bash
numbered:x:942:942:tallro calendar service:/nonexistent:/usr/sbin/nologin
at-min:x:950:950:tallro calendar service:/nonexistent:/usr/sbin/nologin
calacct:x:960:960:tallro calendar service:/nonexistent:/usr/sbin/nologin
calalone:x:961:961:tallro calendar service:/nonexistent:/usr/sbin/nologin
twinned:x:965:965:tallro calendar service:/nonexistent:/usr/sbin/nologin
TEXT
cat >"$work/group" <<'TEXT'
root:x:0:
daemon:x:1:
nogroup:x:65534:
messagebus:x:102:
ssl-cert:x:110:
polkitd:x:976:
systemd-timesync:x:977:
systemd-network:x:978:
tallro:x:980:
daemon-too:x:985:
pair:x:502:
own:x:990:
sbin-nologin:x:991:
bin-false:x:992:
usr-bin-false:x:993:
empty-shell:x:994:
bash-shell:x:995:
sync-shell:x:996:
group-root:x:0:
group-shared:x:501:
staff:x:50:
alone:x:60:
alice:x:1000:
high:x:1500:
listed:x:901:
gnats:x:41:
shadow:x:42:
users:x:100:
team:x:2000:alice,bob
renamed:x:905:
crew:x:2001:carol
member-self:x:906:member-self
guild:x:907:
1010:x:911:
numbered:x:942:
942:x:5000:
at-min:x:950:
calacct:x:960:
calshare:x:960:alice
calalone:x:961:
calquiet:x:961:
twinned:x:965:
twinned:x:965:alice
TEXT
echo 'listed:*:901:901:Listed:/nonexistent:/usr/sbin/nologin' >"$work/passwd.master"
echo 'guild:*:907:' >"$work/group.master"
echo 'UID_MIN 950' >"$work/login.defs"
fake_entries() {
  local file=$1
  shift
  (($#)) || { cat "$file"; return; }
  # Each key's entries in the order of the keys, as getent prints them.
  awk -F: -v keys="$*" '
    { lines[NR] = $0; names[NR] = $1; numbers[NR] = $3 }
    END {
      count = split(keys, key, " ")
      for (k = 1; k <= count; k++)
        for (i = 1; i <= NR; i++)
          if (key[k] ~ /^[0-9]+$/ ? numbers[i] == key[k] : names[i] == key[k]) print lines[i]
    }' "$file"
}
passwd_entries() { fake_entries "$work/passwd" "$@"; }
group_entries() { fake_entries "$work/group" "$@"; }
# name | base-passwd's lists and login.defs (none: the fixed lists and UID_MIN
# 1000; test: the test's, UID_MIN 950) | what the refusal says, empty when the
# account is taken | what it is
own_cases=(
  "own|none||an account with a group of its own and no login shell, marked"
  "990|none||that account by number"
  "tallro|none||the installation's own name, unmarked as earlier versions made it"
  "sbin-nologin|none||the shell /sbin/nologin"
  "bin-false|none||the shell /bin/false"
  "usr-bin-false|none||the shell /usr/bin/false"
  "messagebus|none|not made for the installation|another package's daemon, in a group of its own"
  "systemd-network|none|not made for the installation|another package's daemon, with a comment"
  "systemd-timesync|none|not made for the installation|another package's daemon, with a comment"
  "polkitd|none|not made for the installation|another package's daemon, with a comment"
  "alice-daemon|none|user ID 1000 of alice|a second name of a person's user ID"
  "high|none|a person's (UID_MIN is 1000)|a user ID from UID_MIN up"
  "own|test|a person's (UID_MIN is 950)|a user ID from the site's own UID_MIN up"
  "at-min|test|a person's (UID_MIN is 950)|the user ID UID_MIN itself"
  "at-min|none||that account, when UID_MIN is above it"
  "calacct|none|number 960 with the group calshare|its group's number shared by a group listing alice"
  "calalone|none|number 961 with the group calquiet|its group's number shared by a group without members"
  "twinned|none|primary group 965 with its members alice|its own group listed twice, the second time with alice"
  "group-alone|none|not one of its own name|a group of another name that no other account has"
  "ssl-user|none|not one of its own name|primary group ssl-cert, another package's"
  "pair-one|none|primary group 502 with pair-two|two accounts in one group of a third name"
  "group-shared|none|primary group 501 with group-sharer|its own-named group another's primary"
  "empty-shell|none|login shell /bin/sh|an empty shell field, which is /bin/sh"
  "bash-shell|none|login shell /bin/bash|a login shell"
  "sync-shell|none|login shell /bin/sync|a shell that is no login shell's but no nologin either"
  "group-root|none|group root|primary group 0, though a group of its name has that number"
  "nobody|none|is nobody|nobody"
  "nobody-too|none|is nobody|another name of nobody"
  "daemon|none|is daemon|daemon"
  "daemon-too|none|is daemon|daemon's number under another name, in a group of its own"
  "bin|none|is bin|bin"
  "mail|none|is mail|mail"
  "lp|none|is lp|lp"
  "sync|none|login shell /bin/sync|sync, whose shell is /bin/sync"
  "gnats|none|is gnats|gnats, in the fixed list"
  "root|none|root or the web server's|root"
  "33|none|root or the web server's|the web server's account by number"
  "missing|none|does not exist|no such account"
  "listed|test|is listed|an account base-passwd's list names"
  "listed|none||that account, when the list does not name it"
  "gnats|test||gnats, when base-passwd's list does not name it"
  "shadow-group|none|has shadow as its primary group|primary group shadow, no member listed"
  "users-group|none|has users as its primary group|primary group users, which is people's"
  "team-group|none|primary group 2000 with its members alice bob|a group listing other accounts"
  "renamed|none|primary group 2001 with its members carol|a group of its name with another number"
  "member-self|none||a group of its own that lists the account itself"
  "guild|test|has guild as its primary group|a group of its own that base-passwd's list names"
  "guild|none||that group, when base-passwd's list does not name it"
  "911|none|named by a number|an account named by a number, which id and setpriv take for another"
  "942|none||an account by number, though another account is named by that number"
)
for c in "${own_cases[@]}"; do
  IFS='|' read -r value lists why name <<<"$c"
  case $lists in
    none)
      base_passwd_master=$work/no-passwd.master base_group_master=$work/no-group.master
      login_defs=$work/no-login.defs ;;
    test)
      base_passwd_master=$work/passwd.master base_group_master=$work/group.master
      login_defs=$work/login.defs ;;
  esac
  TALLRO_WEB_USER=www-data own_service_account "$value" 2>"$work/out"
  got=$?
  if [ -z "$why" ]; then
    ((got == 0)) || fail "own_service_account $value ($name) refused it: $(cat "$work/out")"
  elif ((got == 0)); then
    fail "own_service_account $value ($name) took it"
  elif ! grep -qF -- "$why" "$work/out"; then
    fail "own_service_account $value ($name) refused it, not for '$why': $(cat "$work/out")"
  fi
done
# What service_account prints goes to id, chown and setpriv, which look a name
# up before a number: it names the account checked.
# value of TALLRO_SERVICE_USER | what it prints | what it is
printed_cases=(
  "own|own|an account by name"
  "990|own|an account by number"
  "942|numbered|the number of an account, another one being named by it"
)
base_passwd_master=$work/no-passwd.master base_group_master=$work/no-group.master
login_defs=$work/no-login.defs
for c in "${printed_cases[@]}"; do
  IFS='|' read -r value want name <<<"$c"
  got=$(TALLRO_WEB_USER=www-data TALLRO_SERVICE_USER=$value service_account 2>"$work/out")
  [ "$got" = "$want" ] ||
    fail "service_account, $name ($value): printed '$got', not '$want': $(cat "$work/out")"
done
# The real databases again.
. "$source_dir/scripts/accounts.sh"

# Accounts named by number are the accounts of that number: neither root's nor
# the web server's may run the daemons and own db/.
if [ "$(id -u)" -eq 0 ]; then
  web_uid=$(id -u "$(web_account)")
  # value of TALLRO_SERVICE_USER | what it is
  account_cases=(
    "0|root by number"
    "$web_uid|the web server's account by number"
  )
  for c in "${account_cases[@]}"; do
    IFS='|' read -r value name <<<"$c"
    ! got=$(TALLRO_SERVICE_USER=$value service_account 2>/dev/null) ||
      fail "service_account took $name ($value) as the service account: $got"
  done
  ! got=$(TALLRO_WEB_USER=$web_uid TALLRO_SERVICE_USER=$(id -un "$web_uid") \
            service_account 2>/dev/null) ||
    fail "service_account took the web server's account named by number elsewhere: $got"
  # Scripts started at once make the account at once: each takes it, none
  # refuses it while another's useradd still writes it. Their PATH lacks the
  # system folders, as a user's may: useradd is found all the same.
  raced=tallrorace$$
  for i in 1 2 3 4 5 6 7 8; do
    (PATH=/usr/bin:/bin TALLRO_SERVICE_USER=$raced service_account >"$work/raced.$i" 2>&1) &
  done
  wait
  for i in 1 2 3 4 5 6 7 8; do
    [ "$(cat "$work/raced.$i")" = "$raced" ] ||
      fail "service_account run $i of 8 at once: $(cat "$work/raced.$i")"
  done
  userdel "$raced" >/dev/null 2>&1
  groupdel "$raced" >/dev/null 2>&1
  # give_database with the account named by name or by number: a db/ of root's
  # becomes the account's; one that is the account's already is not chowned
  # again, so what the account placed in it is not made its own.
  service_name=$(service_account)
  service_uid=$(id -u "$service_name")
  for value in "$service_name" "$service_uid"; do
    rm -rf "$work/given"
    mkdir -p "$work/given/db"
    give_database "$work/given" "$value" ||
      fail "give_database $value: status $? on a db/ of root's"
    [ "$(stat -c %u:%g "$work/given/db")" = "$service_uid:$(id -g "$service_uid")" ] ||
      fail "give_database $value did not give db/ to the account"
    : >"$work/given/db/placed"
    give_database "$work/given" "$value" ||
      fail "give_database $value: status $? on a db/ of the account's"
    [ "$(stat -c %u "$work/given/db/placed")" -eq 0 ] ||
      fail "give_database $value chowned inside a db/ that was the account's already"
  done
  rm -rf "$work/given"
  # An account that someone logs in to (a person's, which happens to have the
  # name) is not given the database.
  login=$(getent passwd | awk -F: -v web="$web_uid" '$3 != 0 && $3 != web {print $1, $7}' |
            while read -r name shell; do
              grep -qxF -- "$shell" /etc/shells && { echo "$name"; break; }
            done)
  if [ -n "$login" ]; then
    ! got=$(TALLRO_SERVICE_USER=$login service_account 2>/dev/null) ||
      fail "service_account took $login, whose shell is a login shell: $got"
  fi
fi

serve_first
if ! grep -q '^serving' "$work/first.out"; then
  fail "the first tree was not served: $(cat "$work/first.out")"
else
  # The record laid with the linked domain's key is trusted: no connection is
  # refused for a window after the first start.
  ! grep -q 'nonces of earlier connect proofs are unknown' "$server_dir/server.log" ||
    fail "the server did not trust the record laid with the key: $(cat "$server_dir/server.log")"
  pids=$(cat "$first"/log/*.pid)
  # name | tree | port | offset
  serve_cases=(
    "the same tree again|$first|$((port + 1))|$offset"
    "another tree on the same web port|$second|$port|$((offset + 1))"
    "another tree whose server port is the agent's|$second|$((port + 1))|$((offset - 25))"
  )
  for c in "${serve_cases[@]}"; do
    IFS='|' read -r name tree p o <<<"$c"
    TALLRO_START_SECONDS=20 timeout 60 bash "$serve" --tree "$tree" --port "$p" --offset "$o" \
      "${serve_args[@]}" >"$work/out" 2>&1
    got=$?
    ((got == 1)) || fail "serve-installation, $name: status $got, not 1: $(cat "$work/out")"
    ! grep -q '^serving' "$work/out" || fail "serve-installation, $name: said it serves"
  done
  [ "$(cat "$first"/log/*.pid)" = "$pids" ] ||
    fail "a second run wrote over the first run's process IDs"
  curl -sS --max-time 20 "http://127.0.0.1:$port/" | grep -q 'Tallyra Dovecal: Login' ||
    fail "the first tree's login page is gone"
  [ "$(id -u)" -ne 0 ] || check_accounts "$first"
fi
stop_first

# A log/ that the web server's account was given (as earlier versions did),
# with links it placed where root writes by name: root writes through none.
if [ "$(id -u)" -eq 0 ]; then
  web_user=$(web_account)
  echo "not to be touched" >"$work/victim"
  chown "$web_user:" "$first/log"
  for name in lighttpd.conf tallrod.out webtalyd.pid serve.lock; do
    rm -f "$first/log/$name"
    as_account "$web_user" ln -s "$work/victim" "$first/log/$name"
  done
  serve_first
  if grep -q '^serving' "$work/first.out"; then
    check_accounts "$first"
  else
    fail "a tree whose log/ the web account had was not served: $(cat "$work/first.out")"
  fi
  stop_first
  [ "$(cat "$work/victim")" = "not to be touched" ] ||
    fail "root wrote through a link the web account placed in log/"
fi

# --- serve-installation: an answer in flight when tallrod stops by itself --
# webtalyd is held (SIGSTOP) while a login is on its way through lighttpd and
# the gateway, and tallrod is killed: the run stops the other two, lighttpd
# first. Once lighttpd takes no more connections, webtalyd goes on and answers
# the login (the server is gone), and lighttpd hands that answer over before
# it ends; webtalyd is stopped after it. Stopped at once, lighttpd cut the
# answer: the browser could not reach the site.
serve_first
if ! grep -q '^serving' "$work/first.out"; then
  fail "the first tree was not served for the answer in flight: $(cat "$work/first.out")"
else
  form=()
  while IFS= read -r field; do
    name=$(sed -n 's/.*name="\([^"]*\)".*/\1/p' <<<"$field")
    value=$(sed -n 's/.*value="\([^"]*\)".*/\1/p' <<<"$field")
    [ -n "$name" ] && form+=(--data-urlencode "$name=$value")
  done < <(grep -o '<input [^>]*name="[^"]*"[^>]*value="[^"]*"[^>]*>' "$first/htdocs/login.html")
  agent_pid=$(cat "$first/log/webtalyd.pid")
  lighttpd_pid=$(cat "$first/log/lighttpd.pid")
  kill -STOP "$agent_pid"
  curl -sS --max-time 60 -o "$work/inflight.page" -w '%{http_code}' "${form[@]}" \
    --data-urlencode un=alice --data-urlencode pw=secret \
    "http://127.0.0.1:$port/cgi-bin/webtaly.cgi" >"$work/inflight.code" 2>"$work/inflight.err" &
  curl_pid=$!
  # In flight: lighttpd runs the gateway, which waits for the agent.
  limit=$((SECONDS + 30))
  until [ -n "$(ps -o pid= --ppid "$lighttpd_pid")" ] || ((SECONDS >= limit)); do sleep 0.1; done
  kill -KILL "$(cat "$first/log/tallrod.pid")"
  # lighttpd was told to stop: it takes no connection any more.
  limit=$((SECONDS + 30))
  while in_use "$port" && ((SECONDS < limit)); do sleep 0.1; done
  kill -CONT "$agent_pid"
  wait "$curl_pid"
  wait "$serve_pid"
  status=$?
  serve_pid=''
  ((status == 1)) && grep -q 'tallrod stopped by itself' "$work/first.out" ||
    fail "a run whose tallrod was killed ended with status $status: $(cat "$work/first.out")"
  code=$(cat "$work/inflight.code")
  [ "$code" = 200 ] && grep -q '<title>Tallyra Dovecal' "$work/inflight.page" ||
    fail "the login in flight as tallrod stopped got no answer (HTTP $code):" \
      "$(cat "$work/inflight.err" "$work/inflight.page" 2>/dev/null | head -c 2000)"
  for name in tallrod webtalyd lighttpd; do
    pid=$(cat "$first/log/$name.pid")
    ! kill -0 "$pid" 2>/dev/null || fail "$name (PID $pid) still runs after tallrod was killed"
  done
fi

# --- serve-installation stopped while tallrod's stop fails ------------------
# A stand-in tallrod serves its port until SIGTERM, then says what a stop that
# could not write its weeks says and ends with the status of the case: the run
# stopped by SIGTERM ends with 0 only when tallrod's stop did, and says so
# otherwise. Stopped twice (Ctrl-C pressed again), the second stop comes once
# tallrod has ended, while a stand-in webtalyd still takes its time: tallrod's
# status still counts.
# A webtalyd that takes two seconds to stop.
slow_agent=$work/webtalyd-slow
cat >"$slow_agent" <<'TEXT'
#!/usr/bin/python3
import signal, socket, sys, time
offset = int(sys.argv[sys.argv.index('-socketOffset') + 1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 3726 + offset))
listener.listen()
def stop(*_):
    time.sleep(2)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    listener.accept()[0].close()
TEXT
chmod 0755 "$slow_agent"
# tallrod's status at its stop | the run's status | SIGTERMs sent to the run
stop_cases=("0|0|1" "1|1|1" "110|1|1" "1|1|2" "0|0|2")
for c in "${stop_cases[@]}"; do
  IFS='|' read -r code want signals <<<"$c"
  agent=()
  ((signals == 1)) || agent=(--webtalyd "$slow_agent")
  standin=$work/tallrod-stopping-$code
  cat >"$standin" <<TEXT
#!/usr/bin/python3
import signal, socket, sys
offset = int(sys.argv[sys.argv.index('-socketOffset') + 1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 3751 + offset))
listener.listen()
def stop(*_):
    if $code != 0:
        print('Server stopping: the write cache could not be written (-1)', file=sys.stderr)
    print('Server stopped', file=sys.stderr, flush=True)
    sys.exit($code)
signal.signal(signal.SIGTERM, stop)
while True:
    listener.accept()[0].close()
TEXT
  chmod 0755 "$standin"
  stop_out=$work/stop-$code-$signals.out
  TALLRO_START_SECONDS=60 setpriv --pdeathsig TERM -- bash "$serve" --tree "$second" \
    --port "$port" --offset $((offset + 1)) --tallrod "$standin" "${agent[@]}" \
    >"$stop_out" 2>&1 &
  serve_pid=$!
  limit=$((SECONDS + 120))
  while ((SECONDS < limit)) && ! grep -qs '^serving' "$stop_out"; do
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^serving' "$stop_out" || fail "the stand-in tallrod $code was not served: $(cat "$stop_out")"
  kill -TERM "$serve_pid" 2>/dev/null
  if ((signals == 2)); then
    limit=$((SECONDS + 30))
    while ((SECONDS < limit)) && ! grep -qs '^Server stopped' "$second/log/tallrod.out"; do
      sleep 0.1
    done
    sleep 0.5
    kill -TERM "$serve_pid" 2>/dev/null
  fi
  wait "$serve_pid"
  got=$?
  serve_pid=''
  ((got == want)) ||
    fail "a run whose tallrod stopped with $code ended with status $got, not $want (SIGTERM $signals times): $(cat "$stop_out")"
  if ((code == 0)); then
    ! grep -q 'stop failed' "$stop_out" || fail "a stop of status 0 was said to fail: $(cat "$stop_out")"
  else
    grep -q "tallrod's stop failed (status $code)" "$stop_out" &&
      grep -q 'could not be written' "$stop_out" ||
      fail "a run whose tallrod stopped with $code did not say so: $(cat "$stop_out")"
  fi
done

# --- serve-installation: tallrod ends by itself while the run stops ---------
# A stand-in lighttpd (first in PATH) serves its port; SIGINT makes it note
# that it stops gracefully and wait for the test's word, a second SIGINT or
# SIGTERM ends it at once. A stand-in tallrod ends by itself on SIGUSR1 as a
# stop that could not write its weeks does. Whatever the order, a run in
# which tallrod ended so ends with status 1: tallrod ending while lighttpd
# finishes its answers (the run was stopped), and the run stopped (Ctrl-C)
# while it stops the others after tallrod stopped by itself.
mkdir -p "$work/web-bin"
cat >"$work/web-bin/lighttpd" <<TEXT
#!/usr/bin/python3
import os, re, signal, socket, sys, time
conf = open(sys.argv[sys.argv.index('-f') + 1]).read()
port = int(re.search(r'server\.port = (\d+)', conf).group(1))
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen()
asked = []
def graceful(*_):
    asked.append(1)
    if len(asked) > 1:
        os._exit(0)
    listener.close()
    open('$work/web-stopping', 'w').close()
    limit = time.time() + 60
    while not os.path.exists('$work/web-release') and time.time() < limit:
        time.sleep(0.05)
    os._exit(0)
signal.signal(signal.SIGINT, graceful)
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
while True:
    try:
        listener.accept()[0].close()
    except OSError:
        time.sleep(0.05)
TEXT
chmod 0755 "$work/web-bin/lighttpd"
ending=$work/tallrod-ending
cat >"$ending" <<'TEXT'
#!/usr/bin/python3
import signal, socket, sys
offset = int(sys.argv[sys.argv.index('-socketOffset') + 1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 3751 + offset))
listener.listen()
def end(*_):
    print('Server stopping: the write cache could not be written (-1)', file=sys.stderr)
    print('Server stopped', file=sys.stderr, flush=True)
    sys.exit(1)
signal.signal(signal.SIGUSR1, end)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    listener.accept()[0].close()
TEXT
chmod 0755 "$ending"
# Waits (bounded) until file $1 is there.
await_file() {
  local limit=$((SECONDS + 60))
  until [ -e "$1" ] || ((SECONDS >= limit)); do sleep 0.05; done
  [ -e "$1" ]
}
# Waits (bounded) until process $1 has ended (a zombie counts).
await_end() {
  local limit=$((SECONDS + 60)) state
  while ((SECONDS < limit)); do
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
    [[ $state == Z* ]] && return 0
    sleep 0.05
  done
  return 1
}
# what happens | its name
ending_cases=(
  "stopped|tallrod ends by itself while lighttpd finishes its answers"
  "ended|the run is stopped while it stops the others after tallrod ended"
)
for c in "${ending_cases[@]}"; do
  IFS='|' read -r how name <<<"$c"
  rm -f "$work/web-stopping" "$work/web-release"
  out=$work/ending-$how.out
  PATH="$work/web-bin:$PATH" TALLRO_START_SECONDS=60 setpriv --pdeathsig TERM -- bash "$serve" \
    --tree "$second" --port "$port" --offset $((offset + 1)) --tallrod "$ending" >"$out" 2>&1 &
  serve_pid=$!
  limit=$((SECONDS + 120))
  while ((SECONDS < limit)) && ! grep -qs '^serving' "$out"; do
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^serving' "$out"; then
    fail "$name: the stand-ins were not served: $(cat "$out")"
    kill -TERM "$serve_pid" 2>/dev/null
  else
    tallrod_pid=$(cat "$second/log/tallrod.pid")
    if [ "$how" = stopped ]; then
      kill -TERM "$serve_pid"
      await_file "$work/web-stopping" || fail "$name: lighttpd was not stopped gracefully"
      kill -USR1 "$tallrod_pid"
      await_end "$tallrod_pid" || fail "$name: the stand-in tallrod did not end"
    else
      kill -USR1 "$tallrod_pid"
      await_file "$work/web-stopping" || fail "$name: lighttpd was not stopped gracefully"
      kill -TERM "$serve_pid"
    fi
    touch "$work/web-release"
  fi
  wait "$serve_pid"
  got=$?
  serve_pid=''
  ((got == 1)) || fail "$name: the run ended with status $got, not 1: $(cat "$out")"
  if [ "$how" = stopped ]; then
    grep -q "tallrod's stop failed (status 1)" "$out" ||
      fail "$name: the run did not say tallrod's stop failed: $(cat "$out")"
  fi
done

# --- run-demo: a build folder named from where the command is typed --------
# cmake runs through a stand-in that notes how it was called (and, with
# NO_CMAKE set, runs nothing): the build takes the number of jobs JOBS gives.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n[ -z "$NO_CMAKE" ] || exit 97\nexec "%s" "$@"\n' \
  "$work/cmake.calls" "$(command -v cmake)" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
ln -s "$(cd "$build" && pwd)" "$work/the build"
if ! (cd "$work" && JOBS=1 PATH="$work/bin:$PATH" NO_CMAKE='' timeout 240 \
        bash "$source_dir/scripts/run-demo.sh" --build-dir "the build" --check) >"$work/out" 2>&1; then
  fail "run-demo --check with --build-dir relative to the caller: $(tail -n 20 "$work/out")"
fi
grep -q -- ' -j 1 --target installation$' "$work/cmake.calls" 2>/dev/null ||
  fail "run-demo with JOBS=1 did not build with one job: $(cat "$work/cmake.calls" 2>&1)"

# A job count that is none stops each command before it builds anything.
# script | JOBS | its arguments (BUILD the build folder, DEMO a new folder)
jobs_cases=(
  "run-demo.sh|0|--build-dir BUILD --check"
  "run-demo.sh|two|--build-dir BUILD"
  "test.sh|0|"
  "test.sh|-3|--sanitize"
  "test.sh|1 2|"
  "demo-db.sh|0|DEMO"
  "demo-db.sh|4x|DEMO"
)
for c in "${jobs_cases[@]}"; do
  IFS='|' read -r script value given <<<"$c"
  read -r -a args <<<"$given"
  for i in "${!args[@]}"; do
    [ "${args[i]}" != BUILD ] || args[i]="$work/the build"
    [ "${args[i]}" != DEMO ] || args[i]="$work/jobs demo"
  done
  rm -f "$work/cmake.calls"
  JOBS=$value PATH="$work/bin:$PATH" NO_CMAKE=1 timeout 120 \
    bash "$source_dir/scripts/$script" "${args[@]}" >"$work/out" 2>&1 </dev/null
  got=$?
  ((got == 2)) || fail "$script with JOBS=\"$value\": status $got, not 2: $(tail -n 5 "$work/out")"
  grep -q 'JOBS' "$work/out" || fail "$script with JOBS=\"$value\" did not say why: $(cat "$work/out")"
  [ ! -e "$work/cmake.calls" ] || fail "$script with JOBS=\"$value\" ran cmake"
done

((failures == 0)) || exit 1
echo "passed"
