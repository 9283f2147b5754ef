#!/usr/bin/env bash
# Lays out, or brings up to date, an installation of the web calendar:
#   <tree>/cgi-bin/webtaly.cgi  the gateway, and webtaly.allow naming the agent
#   <tree>/htdocs/login.html    the login page; htdocs/tmp/ takes the side files
#   <tree>/icons/               the images of the pages
#   <tree>/resources/<language>/ the help file wtalyhlp.html and the catalogue
#                               tallro.msg with the legal notice, per language
#   <tree>/linux/bin/pcal       the print adapter (with --pcal), which runs the
#                               system's pcal
#   <tree>/db/                  the demo database, made only when missing, with
#                               the demo users' passwords in <tree>/demo-passwords
# The agent and the server use socket offset N: the agent listens on 3726 + N,
# the server on 3751 + N.
#   scripts/make-installation.sh --tree DIR --webtaly PATH --demo-db PATH [--offset N]
#                                [--pcal PATH]
# Run as root, the web server's account (TALLRO_WEB_USER, default www-data)
# owns htdocs/tmp/ and may read the web files; db/ stays the service account's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

tree='' webtaly='' demo_db='' offset=0 pcal=''
while (($#)); do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --webtaly) webtaly=$2; shift 2 ;;
    --demo-db) demo_db=$2; shift 2 ;;
    --offset) offset=$2; shift 2 ;;
    --pcal) pcal=$2; shift 2 ;;
    *) echo "make-installation: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $tree && -x $webtaly && -x $demo_db && $offset =~ ^[0-9]+$ && ( -z $pcal || -x $pcal ) ]] || {
  echo "usage: $0 --tree DIR --webtaly PATH --demo-db PATH [--offset N] [--pcal PATH]" >&2
  exit 2
}
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || {
  echo "make-installation: $python without PIL: run scripts/install-deps.sh" >&2
  exit 1
}

mkdir -p "$tree"
tree=$(cd "$tree" && pwd)
umask 022
mkdir -p "$tree/cgi-bin" "$tree/htdocs/tmp" "$tree/icons" "$tree/resources"
install -m 0755 "$webtaly" "$tree/cgi-bin/webtaly.cgi"
for language_dir in "$here"/install/resources/*/; do
  language=$(basename "$language_dir")
  install -d "$tree/resources/$language"
  install -m 0644 "$language_dir"* "$tree/resources/$language/"
done
if [ -n "$pcal" ]; then
  install -d "$tree/linux/bin"
  install -m 0755 "$pcal" "$tree/linux/bin/pcal"
fi

host=localhost
((offset == 0)) || host=localhost:$offset
cat >"$tree/cgi-bin/webtaly.allow" <<TEXT
# The web agents this gateway relays to: host or host:N (port 3726 + N).
$host
127.0.0.1:$offset
TEXT
sed -e "s/@AGENT_HOST@/$host/" -e "s/@SERVER_HOST@/$host/" "$here/install/login.html" \
  >"$tree/htdocs/login.html"
"$python" "$here/install/draw_icons.py" "$tree/icons"

if [ ! -e "$tree/db/users" ]; then
  "$demo_db" "$tree" >/dev/null
fi
chmod 0700 "$tree/db"

if [ "$(id -u)" -eq 0 ]; then
  web_user=${TALLRO_WEB_USER:-www-data}
  chmod 0755 "$tree"
  chown "$web_user:" "$tree/htdocs/tmp"
  chmod 0700 "$tree/htdocs/tmp"
  if ! setpriv --reuid="$web_user" --regid="$(id -g "$web_user")" --clear-groups \
         test -x "$tree/cgi-bin/webtaly.cgi" -a -r "$tree/htdocs/login.html"; then
    echo "make-installation: the web server's account $web_user cannot reach $tree" \
         "(a folder above it is closed to other accounts)" >&2
    exit 1
  fi
fi
