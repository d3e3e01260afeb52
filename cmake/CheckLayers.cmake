# Reads the layers file the configure step writes (cmake/TelvaroLayer.cmake):
# sets TELVARO_LAYER_FOLDERS to every layer's folder, lowest first, and for
# each folder F, TELVARO_SEES_<F> to the folders its files may include (its
# own first) and TELVARO_INCLUDE_NAME_<F> to the name its own are included by.
# Included by the checks that ctest runs with -DLAYERS=<file> -DSOURCE_DIR=<dir>.
if(NOT LAYERS OR NOT EXISTS "${LAYERS}")
  message(FATAL_ERROR "No layers file \"${LAYERS}\": configure the build first.")
endif()
if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR \"${SOURCE_DIR}\" is no folder.")
endif()

file(STRINGS "${LAYERS}" layer_lines REGEX "^[^#]")
set(TELVARO_LAYER_FOLDERS "")
foreach(line IN LISTS layer_lines)
  if(NOT line MATCHES "^([^: ]+): (.+)$")
    message(FATAL_ERROR "${LAYERS}: a line not of the form \"<folder>: <folders>\": ${line}")
  endif()
  set(folder "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" sees "${CMAKE_MATCH_2}")
  list(APPEND TELVARO_LAYER_FOLDERS "${folder}")
  set(TELVARO_SEES_${folder} ${sees})
  list(GET sees 0 TELVARO_INCLUDE_NAME_${folder})
endforeach()
if(NOT TELVARO_LAYER_FOLDERS)
  message(FATAL_ERROR "${LAYERS} names no layer.")
endif()
