# The plugin suites (test_plugin*.cpp) load a built plugin library into the simulated host
# (support/sim_host.h) instead of linking it:
# - LYRABRIDGE_PLUGIN_PATH: the shipped liblyrabridge, with the real controller and D-Bus service;
# - LYRABRIDGE_STUB_PLUGIN_PATH: the same src/plugin.cpp built against recording stand-ins of the
#   controller and the D-Bus service (plugin_stub/), so that the entry points can be checked alone.
add_library(lyrabridge_stubbed SHARED ${PROJECT_SOURCE_DIR}/src/plugin.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/plugin_stub/stub_controller.cpp)
# The stand-in headers come before include/, where the real lyrabridge.h and lyrabridgedbus.h live.
target_include_directories(lyrabridge_stubbed BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin_stub)
target_link_libraries(lyrabridge_stubbed PRIVATE lyrabridge_test_core)
set_target_properties(lyrabridge_stubbed PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(lyrabridge_stubbed PRIVATE -Wl,--exclude-libs,ALL
                    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/plugin_stub/stub.exports)
set_target_properties(lyrabridge_stubbed PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/plugin_stub/stub.exports)

foreach(suite_source ${TEST_SUITES})
  get_filename_component(suite ${suite_source} NAME_WE)
  if(suite MATCHES "^test_plugin")
    add_dependencies(${suite} lyrabridge_stubbed lyrabridge)
    target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/plugin_stub)
    target_compile_definitions(${suite} PRIVATE
      LYRABRIDGE_PLUGIN_PATH="$<TARGET_FILE:lyrabridge>"
      LYRABRIDGE_STUB_PLUGIN_PATH="$<TARGET_FILE:lyrabridge_stubbed>")
    target_link_libraries(${suite} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endforeach()
