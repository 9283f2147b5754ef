# Sourced by the scripts that make or serve an installation: where a build
# put the programs that install/installation.list names.
#   installation_program BUILD_DIR NAME   prints the path, or fails saying why

installation_program() {
  local list=$1/installation-programs name path
  if [ ! -r "$list" ]; then
    echo "$list is missing: configure $1 with CMake first" >&2
    return 1
  fi
  while IFS=$'\t' read -r name path; do
    if [ "$name" = "$2" ]; then
      if [ ! -x "$path" ]; then
        echo "$path is not built: cmake --build $1 --target installation" >&2
        return 1
      fi
      printf '%s\n' "$path"
      return 0
    fi
  done <"$list"
  echo "$list names no program $2 (install/installation.list)" >&2
  return 1
}
