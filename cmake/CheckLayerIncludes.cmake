# cmake -DLAYERS=<build>/telvaro-layers.txt -DSOURCE_DIR=<source> [-DFOLDERS=<a,b,...>]
#       -P CheckLayerIncludes.cmake
#
# Every include of the program's own headers in each layer's files against the
# folders that layer's links let it see. The build already refuses most of
# them, but only in the files it compiles for that layer: a header that only a
# higher layer includes is compiled with the higher layer's folders, and a
# quoted "../" path is found beside the file whatever the links say. Prints
# every include across a forbidden arrow and fails when there is one. FOLDERS
# narrows the check to those layers' folders (all the file lists by default).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)

set(all_names "")
foreach(folder IN LISTS TELVARO_LAYER_FOLDERS)
  list(APPEND all_names ${TELVARO_INCLUDE_NAME_${folder}})
endforeach()

if(DEFINED FOLDERS)
  string(REPLACE "," ";" checked "${FOLDERS}")
  foreach(folder IN LISTS checked)
    if(NOT folder IN_LIST TELVARO_LAYER_FOLDERS)
      message(FATAL_ERROR "${folder}/ is no layer of ${LAYERS}.")
    endif()
  endforeach()
else()
  set(checked ${TELVARO_LAYER_FOLDERS})
endif()

set(found "")
foreach(folder IN LISTS checked)
  set(sees ${TELVARO_SEES_${folder}})
  list(JOIN sees ", " told)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(include IN LISTS includes)
      if(NOT include MATCHES "include[ \t]*([\"<])([^\">]+)[\">]")
        continue()
      endif()
      set(quoted "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_2}")
      set(wrong FALSE)
      if(quoted STREQUAL "\"" AND path MATCHES "(^|/)\\.\\.(/|$)")
        set(wrong TRUE)
      elseif(path MATCHES "^([^/]+)/")
        set(prefix "${CMAKE_MATCH_1}")
        # <sys/socket.h> and <QtTest/QTest> are the system's; a quoted path
        # with a folder is always one of the program's.
        if(NOT prefix IN_LIST sees AND (quoted STREQUAL "\"" OR prefix IN_LIST all_names))
          set(wrong TRUE)
        endif()
      endif()
      if(wrong)
        string(STRIP "${include}" include)
        list(APPEND found "${file}: ${include} (${folder}/ may include: ${told})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "Includes across the layer arrows:\n${found}")
endif()
list(JOIN checked ", " checked)
message(STATUS "Every include of ${checked} follows the layers' links.")
