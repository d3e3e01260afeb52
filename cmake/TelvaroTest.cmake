# telvaro_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One QtTest executable run by CTest. Widget tests run on the offscreen platform;
# every test has a time limit so that a hung exchange cannot stall the run.
# Each test has data and config folders of its own in the build tree (where
# the window's archive and its settings live), never the user's.
function(telvaro_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.home/data;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.home/config")
endfunction()
