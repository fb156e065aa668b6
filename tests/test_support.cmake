# The tests' helpers (fixture makers, the recording host table, the simulated client, a private bus,
# output capture) as the library test_support. The test suites and the benchmarks both build on it,
# so it is made whenever either of them is (included from the top-level CMakeLists.txt).
find_package(GTest REQUIRED)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/support/*.cpp)
add_library(test_support STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(test_support PUBLIC lyrabridge_test_core GTest::gtest PkgConfig::OGG PkgConfig::OPUS)
target_compile_definitions(test_support PUBLIC LYRABRIDGE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
