# telvaro_layer(<target> FOLDER <folder> [INCLUDE_NAME <name>]
#               SOURCES <files...> [LINKS <targets...>])
#
# One static library per folder. Each library's headers are included as
# "<folder>/Header.h", and a target sees exactly the folders of the libraries it
# links: the build tree holds one include root per layer with a single link to
# its folder, so an include across a forbidden arrow does not build.
#
# The LINKS are the layer's arrows, and they are written nowhere else. A layer
# links only layers declared before it (the top-level CMakeLists.txt adds the
# folders of TELVARO_LAYERS lowest first), so no arrow runs back up: a link to
# a layer not yet declared stops the configure step. When the configure step
# ends, TELVARO_LAYERS_FILE lists every layer's folder and the folders its
# files may include, read by the checks of cmake/CheckLayerIncludes.cmake and
# cmake/CheckReadmes.cmake.
set(TELVARO_LAYERS_FILE ${CMAKE_BINARY_DIR}/telvaro-layers.txt)

function(telvaro_layer target)
  cmake_parse_arguments(L "" "FOLDER;INCLUDE_NAME" "SOURCES;LINKS" ${ARGN})
  if(NOT L_INCLUDE_NAME)
    set(L_INCLUDE_NAME ${L_FOLDER})
  endif()
  foreach(used IN LISTS L_LINKS)
    if(used MATCHES "^telvaro_" AND NOT TARGET ${used})
      message(FATAL_ERROR "${target} (${L_FOLDER}/) links ${used}, which is no "
        "layer below it: a layer links only layers added before it "
        "(TELVARO_LAYERS in the top-level CMakeLists.txt, lowest first).")
    endif()
  endforeach()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${L_FOLDER} ${root}/${L_INCLUDE_NAME} SYMBOLIC)
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  set_target_properties(${target} PROPERTIES
    TELVARO_FOLDER ${L_FOLDER} TELVARO_INCLUDE_NAME ${L_INCLUDE_NAME})
  set_property(GLOBAL APPEND PROPERTY TELVARO_LAYER_TARGETS ${target})
endfunction()

# The layers whose include roots <target> sees: those it links and, through
# each, what that one passes on (its PUBLIC and INTERFACE links), to the end.
# A link that is a generator expression ($<LINK_ONLY:...>, a PRIVATE link of a
# static library) passes no include folder on.
function(_telvaro_seen_layers target out)
  set(seen "")
  get_target_property(todo ${target} LINK_LIBRARIES)
  while(todo)
    list(POP_FRONT todo item)
    if(item MATCHES "^(\\$<|::@)" OR NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND todo ${passed})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_telvaro_write_layers)
  get_property(layers GLOBAL PROPERTY TELVARO_LAYER_TARGETS)
  set(text "# Written by the configure step from each layer's LINKS (cmake/TelvaroLayer.cmake).\n")
  string(APPEND text "# <folder>: the folders its files may include, its own first, then from the top down.\n")
  set(top_down ${layers})
  list(REVERSE top_down)
  foreach(target IN LISTS layers)
    get_target_property(folder ${target} TELVARO_FOLDER)
    get_target_property(own ${target} TELVARO_INCLUDE_NAME)
    _telvaro_seen_layers(${target} seen)
    set(names ${own})
    foreach(other IN LISTS top_down)
      if(other IN_LIST seen)
        get_target_property(name ${other} TELVARO_INCLUDE_NAME)
        list(APPEND names ${name})
      endif()
    endforeach()
    list(JOIN names " " names)
    string(APPEND text "${folder}: ${names}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${TELVARO_LAYERS_FILE} CONTENT "${text}" @ONLY)
endfunction()

# Once every layer of the project is declared, at the end of the top-level
# CMakeLists.txt, which includes this file.
cmake_language(DEFER CALL _telvaro_write_layers)
