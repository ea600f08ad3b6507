# Proves that no source shares a compile with another, so that a call reaches only
# what its own source and the headers it includes declare. A library of planted pairs,
# set up as the product's libraries are (cmake/TovraTargets.cmake), must build with
# warnings as errors: in each pair the first source defines a helper in one of the
# forms C++ allows (a one-line template, an attribute first, the return type on its
# own line, indented, in nested namespaces), and the second has a helper of the same
# name with other parameters and asserts at compile time that its own call reaches
# its own helper. Where the two shared a unit, the first would win the call and the
# assert would fail. The build's own compile commands must name no merged unit.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=<scratch folder> -DCOMPILE_COMMANDS=<the
#   build's compile_commands.json> -DCXX=... -DGENERATOR=... -DQt6_DIR=... -P <this>
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR COMPILE_COMMANDS CXX GENERATOR Qt6_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_sources_compile_apart: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

set(sources)
function(plant name text)
  file(WRITE ${WORK_DIR}/project/${name}.cpp "${text}")
  set(sources ${sources} ${name}.cpp PARENT_SCOPE)
endfunction()
# The second source of each pair: its helper `name` takes a long, and its call with an
# int must reach it (an int helper or template from the first source would win).
function(plant_second name)
  plant(${name}_b "namespace tovra {
namespace {
constexpr int ${name}(long) { return 2; }
} // namespace
static_assert(${name}(1) == 2, \"${name} reached another source's helper\");
} // namespace tovra
")
  set(sources ${sources} PARENT_SCOPE)
endfunction()

plant(pick_a [=[
namespace tovra {
template <typename T> constexpr int pick(T) { return 1; }
} // namespace tovra
]=])
plant_second(pick)
plant(width_a [=[
namespace tovra {
[[nodiscard]] constexpr int width(int) { return 1; }
} // namespace tovra
]=])
plant_second(width)
plant(height_a [=[
namespace tovra {
constexpr int
height(int)
{
    return 1;
}
} // namespace tovra
]=])
plant_second(height)
plant(depth_a [=[
namespace tovra {
    constexpr int depth(int) { return 1; }
} // namespace tovra
]=])
plant_second(depth)
plant(level_a [=[
namespace tovra::detail { constexpr int level(int) { return 1; } }
namespace tovra { using detail::level; }
]=])
plant_second(level)
plant(rank_a [=[
namespace tovra { namespace inner { constexpr int rank(int) { return 1; } } using inner::rank; }
]=])
plant_second(rank)
plant(order_a [=[
namespace tovra { namespace {
constexpr int order(int) { return 1; }
} }
]=])
plant_second(order)
list(JOIN sources " " source_list)
file(WRITE ${WORK_DIR}/project/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(planted_pairs CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(Qt6 REQUIRED COMPONENTS Core)
include(${SOURCE_DIR}/cmake/TovraTargets.cmake)
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
add_library(planted STATIC ${source_list})
target_link_libraries(planted PRIVATE Qt6::Core)
tovra_precompile(planted CORE)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DQt6_DIR=${Qt6_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the planted library does not configure:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[a-z]+ reached another source's helper" reached "${out}${err}")
  list(REMOVE_DUPLICATES reached)
  list(JOIN reached "\n  " reached)
  message(FATAL_ERROR "sources of one library were compiled together:\n  ${reached}\n${out}${err}")
endif()

# The build itself: every compile is of one source.
file(READ ${COMPILE_COMMANDS} commands)
string(REGEX MATCHALL "\"file\": \"[^\"]*/Unity/[^\"]*\"" merged "${commands}")
if(merged)
  list(JOIN merged "\n  " merged)
  message(FATAL_ERROR "the build compiles sources together:\n  ${merged}")
endif()
message(STATUS "each source compiles apart")
