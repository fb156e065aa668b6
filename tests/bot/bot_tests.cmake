# Settings of the standalone bot's suites, tests/test_bot*.cpp (included by tests/CMakeLists.txt after
# every suite has its target). They run against our stand-in ClientLib; with the vendor's library
# (LYRABRIDGE_CLIENTLIB_DIR) they are built but skip.
file(GLOB BOT_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bot/*.cpp)
add_library(bot_test_support STATIC ${BOT_TEST_SUPPORT_SOURCES})
# platform/clientlib for the stand-in's JSON escaper (standin/json_text.h, header-only): the log's
# reader quotes with the writer's own code.
target_include_directories(bot_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bot
                           ${PROJECT_SOURCE_DIR}/platform/clientlib)
target_link_libraries(bot_test_support PUBLIC test_support)
if(LYRABRIDGE_CLIENTLIB_STANDIN)
  target_compile_definitions(bot_test_support PUBLIC LYRABRIDGE_CLIENTLIB_STANDIN=1)
endif()
add_dependencies(bot_test_support lyrabridge-bot)
target_compile_definitions(bot_test_support PUBLIC LYRABRIDGE_BOT_EXE="$<TARGET_FILE:lyrabridge-bot>")

file(GLOB BOT_SUITES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_bot*.cpp)
foreach(suite_source ${BOT_SUITES})
  get_filename_component(suite ${suite_source} NAME_WE)
  target_link_libraries(${suite} PRIVATE bot_test_support lyrabridge::clientlib)
endforeach()

# Units of the standalone edition, linked with its core (compiled with LYRABRIDGE_STANDALONE).
add_executable(test_bot_units ${CMAKE_CURRENT_SOURCE_DIR}/bot/unit/standalone_units.cpp)
target_link_libraries(test_bot_units PRIVATE lyrabridge_bot_core GTest::gtest_main)
if(LYRABRIDGE_CLIENTLIB_STANDIN)
  target_compile_definitions(test_bot_units PRIVATE LYRABRIDGE_CLIENTLIB_STANDIN=1)
endif()
gtest_discover_tests(test_bot_units DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
