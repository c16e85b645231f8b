# Precompiled headers: the third-party and standard headers most units
# include, parsed once per build instead of once per unit. One header for
# the test programs, one for the libraries under src/; each unit reuses it
# (its flags match: same standard, optimisation, debug information and
# position-independence). GCC checks each use and falls back to the headers
# themselves (-Winvalid-pch says so) when they do not match. A unit still
# includes what it uses: the sanitized tree builds without them.
option(CORVANTA_PRECOMPILED_HEADERS "Precompile the common headers of the tests and of src/" ON)

set(CORVANTA_PCH_STANDARD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)

# corvanta_precompiled_owner(<name> PIC|PIE <link libraries> HEADERS <headers>)
# A unit of nothing but the header, compiled with the flags of its users.
function(corvanta_precompiled_owner name position)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The precompiled header's own unit.\n")
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # Executables are compiled -fPIE, static libraries -fPIC: the header
  # follows its users.
  if(position STREQUAL "PIE")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  corvanta_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# corvanta_precompiled(<target> <owner>): <target>'s units use <owner>'s header.
function(corvanta_precompiled target owner)
  if(CORVANTA_PRECOMPILED_HEADERS AND TARGET ${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Clang refuses a header built with other flags instead of falling back.
  set(CORVANTA_PRECOMPILED_HEADERS OFF)
elseif(CORVANTA_WERROR)
  # GCC 12 keeps no "#pragma GCC diagnostic" of a precompiled header, so the
  # warnings libstdc++ turns off for its own code (-Warray-bounds and
  # -Wstringop-overflow inside std::string's char_traits, a handful of
  # units) come back: a build that stops at warnings goes without.
  set(CORVANTA_PRECOMPILED_HEADERS OFF)
endif()
if(CORVANTA_PRECOMPILED_HEADERS AND CCACHE_PROGRAM)
  # ccache caches a unit that uses a precompiled header only when told not
  # to look for the defines and time macros inside it.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros
    "${CCACHE_PROGRAM}")
endif()
if(CORVANTA_PRECOMPILED_HEADERS)
  corvanta_precompiled_owner(corvanta_pch_src PIC
    LIBS nlohmann_json::nlohmann_json
    HEADERS ${CORVANTA_PCH_STANDARD} <nlohmann/json.hpp>)
  if(CORVANTA_BUILD_TESTS)
    corvanta_precompiled_owner(corvanta_pch_test PIE
      LIBS GTest::gtest nlohmann_json::nlohmann_json
      HEADERS ${CORVANTA_PCH_STANDARD} <regex> <gtest/gtest.h> <nlohmann/json.hpp>)
  endif()
endif()
