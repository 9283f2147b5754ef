# cmake -DLAYER_DIR=<folder> -DABOVE=<a|b> [-DSTAMP=<file>] -P layer_includes.cmake
# Fails, naming each line, when a source of the folder (its own files, not
# those of its subfolders) includes a header of webagent/<a>/ or webagent/<b>/,
# by that name or by one relative to the folder ("../<a>/x.h",
# "webagent/core/../<a>/x.h"); else touches the stamp.
file(GLOB sources ${LAYER_DIR}/*.cc ${LAYER_DIR}/*.h)
set(refused "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?(webagent|\\.\\.)/(${ABOVE})/")
  foreach(line IN LISTS lines)
    string(APPEND refused "  ${source}: ${line}\n")
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "A layer of the web agent includes a layer above it:\n${refused}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
