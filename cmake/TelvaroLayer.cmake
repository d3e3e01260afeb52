# telvaro_layer(<target> FOLDER <folder> SOURCES <files...> [LINKS <targets...>])
#
# One static library per folder. Each library's headers are included as
# "<folder>/Header.h", and a target sees exactly the folders of the libraries it
# links: the build tree holds one include root per layer with a single link to
# its folder, so an include across a forbidden arrow does not build.
function(telvaro_layer target)
  cmake_parse_arguments(L "" "FOLDER;INCLUDE_NAME" "SOURCES;LINKS" ${ARGN})
  if(NOT L_INCLUDE_NAME)
    set(L_INCLUDE_NAME ${L_FOLDER})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${L_FOLDER} ${root}/${L_INCLUDE_NAME} SYMBOLIC)
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
