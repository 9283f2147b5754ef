# cmake -DLAYER_DIR=<folder> -DABOVE=<a|b> [-DROOT=<r>] [-DSTAMP=<file>] -P layer_includes.cmake
# Fails, naming each line, when a source of the folder (its own files, not
# those of its subfolders) includes a header of the folders <a>/ or <b>/ of
# the include root, by that name or by one relative to the folder ("../<a>/x.h",
# "<r>/core/../<a>/x.h"); else touches the stamp. ROOT names the root's folder
# when the includes start with it (webagent/); without it the names start at
# the folders themselves and only quoted includes are read, as <net/if.h> is
# the system's.
file(GLOB sources ${LAYER_DIR}/*.cc ${LAYER_DIR}/*.h)
if(ROOT)
  set(pattern "[\"<]([^\">]*/)?(${ROOT}|\\.\\.)/(${ABOVE})/")
else()
  set(pattern "\"([^\"]*/)?(${ABOVE})/")
endif()
set(refused "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*${pattern}")
  foreach(line IN LISTS lines)
    string(APPEND refused "  ${source}: ${line}\n")
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "A layer includes a layer above it:\n${refused}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
