#!/usr/bin/env bash
# Lays out, or brings up to date, an installation of the web calendar with
# what install/installation.list names, taken from a build (configured with
# CMake and its target `installation` built):
#   <tree>/cgi-bin/webtaly.cgi  the gateway, and webtaly.allow naming the agent
#   <tree>/htdocs/login.html    the login page; htdocs/tmp/ takes the side files
#   <tree>/icons/               the images of the pages
#   <tree>/resources/<language>/ the help file wtalyhlp.html and the catalogue
#                               tallro.msg with the legal notice, per language
#   <tree>/linux/bin/pcal       the print adapter, which runs the system's pcal
#   <tree>/db/                  the demo database, made only when missing, with
#                               the demo users' passwords in <tree>/demo-passwords
# The agent and the server use socket offset N (0 to 9999, what the gateway
# reaches): the agent listens on 3726 + N, the server on 3751 + N.
#   scripts/make-installation.sh --tree DIR --build BUILD_DIR [--offset N]
#                                [--site-key FILE]
# --site-key lays FILE (a copy of a linked domain's db/database/server/site.key)
# as the tree's site key, beside a whole record of the connect proofs its
# server took under it: none. A tree that has a key keeps it; another one than
# FILE, or one the server would not take, stops the run (status 1).
# Run as root, the web server's account (TALLRO_WEB_USER, default www-data)
# owns htdocs/tmp/ and may read the web files, and the service account of
# tallrod and webtalyd (TALLRO_SERVICE_USER, default tallro, made when missing)
# owns db/, which no other account reads; the rest of the tree is root's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/installation-programs.sh"
. "$here/scripts/accounts.sh"

tree='' build='' offset=0 site_key=''
while (($#)); do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --offset) offset=$2; shift 2 ;;
    --site-key) site_key=$2; shift 2 ;;
    *) echo "make-installation: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $tree && -n $build && $offset =~ ^[0-9]{1,4}$ ]] || {
  echo "usage: $0 --tree DIR --build BUILD_DIR [--offset N (0 to 9999)] [--site-key FILE]" >&2
  exit 2
}
# A key is 32 bytes in a regular file; it is checked before anything is laid out.
if [ -n "$site_key" ] &&
  ! { [ -f "$site_key" ] && [ ! -L "$site_key" ] && [ "$(stat -c %s "$site_key")" = 32 ]; }; then
  echo "make-installation: $site_key is no site key (a regular file of 32 bytes)" >&2
  exit 1
fi
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || {
  echo "make-installation: $python without PIL: run scripts/install-deps.sh" >&2
  exit 1
}
# Every program is looked for before anything is laid out.
declare -A programs=()
while read -r kind name _ place; do
  [ "$kind" = program ] || continue
  programs[$name]=$(installation_program "$build" "$name") || exit 1
done <"$here/install/installation.list"
[ -n "${programs[demo_db]:-}" ] || {
  echo "make-installation: install/installation.list names no demo_db" >&2
  exit 1
}

offset=$((10#$offset))
host=localhost
((offset == 0)) || host=localhost:$offset

mkdir -p "$tree"
tree=$(cd "$tree" && pwd)
umask 022
mkdir -p "$tree/cgi-bin" "$tree/htdocs/tmp"
while read -r kind name a b; do
  case "$kind" in
    program)
      [ "$b" = - ] && continue
      install -D -m 0755 "${programs[$name]}" "$tree/$b" ;;
    data)
      source=$here/install/$name
      if [ -d "$source" ]; then
        # A loop, not find -exec: find's status hides a copy that failed.
        while IFS= read -r -d '' path; do
          install -d "$tree/$a/$path"
        done < <(cd "$source" && find . -type d -print0)
        while IFS= read -r -d '' path; do
          install -m 0644 "$source/$path" "$tree/$a/$path"
        done < <(cd "$source" && find . -type f -print0)
      else
        install -d "$(dirname "$tree/$a")"
        sed -e "s/@AGENT_HOST@/$host/" -e "s/@SERVER_HOST@/$host/" "$source" >"$tree/$a"
        chmod 0644 "$tree/$a"
      fi ;;
    images)
      install -d "$tree/$a"
      "$python" "$here/install/$name" "$tree/$a" ;;
  esac
done < <(grep -v '^#' "$here/install/installation.list")

cat >"$tree/cgi-bin/webtaly.allow" <<TEXT
# The web agents this gateway relays to: host or host:N (port 3726 + N).
$host
127.0.0.1:$offset
TEXT

# Made aside and moved in once whole: db/users marks a database made, so a run
# that failed half-way must not leave one behind.
if [ ! -e "$tree/db/users" ]; then
  if [ -e "$tree/db" ]; then
    echo "make-installation: $tree/db has no users file: remove it to make the demo afresh" >&2
    exit 1
  fi
  rm -rf "$tree/db.new"
  mkdir "$tree/db.new"
  "${programs[demo_db]}" "$tree/db.new" >/dev/null
  mv -fT "$tree/db.new/demo-passwords" "$tree/demo-passwords"
  mv -T "$tree/db.new/db" "$tree/db"
  rmdir "$tree/db.new"
fi
chmod 0700 "$tree/db"

if [ "$(id -u)" -eq 0 ]; then
  web_user=$(web_account) || exit 1
  service_user=$(service_account) || exit 1
  chmod 0755 "$tree"
  chown "$web_user:" "$tree/htdocs/tmp"
  chmod 0700 "$tree/htdocs/tmp"
  give_database "$tree" "$service_user"
  if ! as_account "$web_user" \
         test -x "$tree/cgi-bin/webtaly.cgi" -a -r "$tree/htdocs/login.html"; then
    echo "make-installation: the web server's account $web_user cannot reach $tree" \
         "(a folder above it is closed to other accounts)" >&2
    exit 1
  fi
  if ! as_account "$service_user" test -w "$tree/db" -a -r "$tree/resources/En_US/tallro.msg"; then
    echo "make-installation: the service account $service_user cannot reach $tree" \
         "(a folder above it is closed to other accounts)" >&2
    exit 1
  fi
fi

# A linked domain's key. Its record goes in first, whole and empty: a key
# without one makes the server refuse every connection for a window's length,
# as after a record lost, since it cannot know what an earlier server took.
# Written by the account that owns db/, as root writes in no folder of that
# account's; the key is fed from here, as the account may not read FILE.
if [ -n "$site_key" ]; then
  server_dir=$tree/db/database/server
  if [ -e "$server_dir/site.key" ] || [ -L "$server_dir/site.key" ]; then
    # Compared only as the server reads it: not through a link, and no FIFO,
    # which would hold the run; a key open to other accounts it refuses.
    if [ -L "$server_dir/site.key" ] || [ ! -f "$server_dir/site.key" ] ||
      (((8#$(stat -c %a "$server_dir/site.key") & 8#077) != 0)); then
      echo "make-installation: $server_dir/site.key is no key the server takes" \
           "(a regular file, not a link, mode 0600)" >&2
      exit 1
    fi
    cmp -s "$site_key" "$server_dir/site.key" || {
      echo "make-installation: $server_dir/site.key is another key than $site_key:" \
           "a tree keeps the key its server proves" >&2
      exit 1
    }
  else
    lay=(env)
    [ "$(id -u)" -ne 0 ] || lay=(as_account "$service_user")
    "${lay[@]}" sh -ec '
      umask 077
      mkdir -p "$1"
      record=$(mktemp "$1/.proof.nonces.XXXXXX")
      printf "proof nonces v2\nend 0\n" >"$record"
      mv -fT "$record" "$1/proof.nonces"
      key=$(mktemp "$1/.site.key.XXXXXX")
      cat >"$key"
      mv -fT "$key" "$1/site.key"' sh "$server_dir" <"$site_key" || {
      echo "make-installation: the site key could not be laid in $server_dir" >&2
      exit 1
    }
  fi
fi
