# Every Windows binary with a stack protector, relocatable at a high-entropy
# base and with a non-executable stack and heap; set here, so that they stay
# whatever the toolchain's defaults become (tests/windows checks the PE).
add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong LINKER:--dynamicbase,--nxcompat,--high-entropy-va)

# What the Windows build takes from outside the tree. WinSCard, WinHTTP and
# crypt32 come with Windows. nlohmann/json and GoogleTest are taken from a
# package when one is found (a native build, e.g. with vcpkg); cross-built
# on Debian, nlohmann/json is header-only, so Debian's copy serves, seen
# through a directory of its own (the host's /usr/include on a mingw include
# path would hide the mingw headers).
find_package(nlohmann_json 3 QUIET GLOBAL)
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(VELNOR_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
            REQUIRED)
  set(_velnor_json_include "${CMAKE_BINARY_DIR}/third_party/include")
  file(MAKE_DIRECTORY "${_velnor_json_include}")
  file(CREATE_LINK "${VELNOR_NLOHMANN_JSON_DIR}/nlohmann" "${_velnor_json_include}/nlohmann"
       SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_velnor_json_include}")
endif()

# GoogleTest built from Debian's sources for the tests run under Wine.
if(VELNOR_BUILD_TESTS)
  find_package(GTest QUIET GLOBAL)
endif()
if(VELNOR_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(VELNOR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # Its targets come with the GTest:: names the tests link.
  add_subdirectory("${VELNOR_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
