# Plants sources whose top-level names meet and proves that no two of them share a
# unit of the unity build, while sources that share nothing are still put together.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=<scratch folder> -P <this>
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/TovraUnityGroups.cmake)
file(REMOVE_RECURSE ${WORK_DIR})

set(sources)
function(plant name text)
  file(WRITE ${WORK_DIR}/${name}.cpp "${text}")
  set(sources ${sources} ${WORK_DIR}/${name}.cpp PARENT_SCOPE)
endfunction()
plant(ids_a [=[
QStringList idsOf(const QList<Row> &rows)
{
    return {};
}
]=])
plant(ids_b [=[
static QList<int> idsOf(const QStringList &names, int from) {
    return {};
}
]=])
plant(row_a [=[
namespace {
struct Row {
    int id;
};
}
]=])
plant(row_b [=[
struct Row final
{
};
]=])
plant(limit_a [=[
constexpr int kLimit = 3;
]=])
plant(limit_b [=[
const QString kLimit{QStringLiteral("3")};
]=])
plant(log_a [=[
Q_LOGGING_CATEGORY(lcStore, "tovra.a")
]=])
plant(log_b [=[
namespace {
Q_LOGGING_CATEGORY(lcStore, "tovra.b")
}
]=])
plant(macro [=[
#define TOVRA_LIMIT 3
int limitOf() { return TOVRA_LIMIT; }
]=])
plant(member_a [=[
void Store::load()
{
}
bool operator==(const Row &a, const Row &b);
void PrintTo(const Row &row, std::ostream *out);
]=])
plant(member_b [=[
void Store::load(int times)
{
}
bool operator==(const Item &a, const Item &b);
void PrintTo(const Item &item, std::ostream *out);
]=])
plant(shared [=[
namespace tovra {
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    return nullptr;
}
QString toText(Kind kind)
{
    return {};
}
} // namespace tovra
]=])
# An unnamed namespace closed by a bare brace: what follows it is the program's.
plant(overload [=[
namespace tovra {

namespace {
constexpr int kModes[] = {
    1, 2,
};
}

QString toText(Mode mode)
{
    return {};
}
} // namespace tovra
]=])
plant(own_label [=[
namespace tovra {
namespace {
QLabel *plainLabel(const QString &text, int size)
{
    return nullptr;
}
} // namespace
} // namespace tovra
]=])
plant(own_text [=[
namespace {
QString toText(Mode mode, bool shortForm)
{
    return {};
}
} // namespace
QString render()
{
    return {};
}
]=])

file(WRITE ${WORK_DIR}/shared.h "namespace tovra {\nQLabel *plainLabel(const QString &text, QWidget *parent);\n}\n")
tovra_header_names(header_names ${WORK_DIR}/shared.h)
tovra_unity_groups(groups 8 "${header_names}" ${sources})
set(failures)
foreach(entry IN LISTS groups)
  string(REGEX MATCH "([a-z_]+)\\.cpp\\|(.+)$" matched "${entry}")
  set(unit_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
foreach(pair IN ITEMS ids row limit log)
  if(unit_${pair}_a STREQUAL unit_${pair}_b)
    list(APPEND failures "${pair}_a and ${pair}_b share unit ${unit_${pair}_a}")
  endif()
endforeach()
# A helper of a header's name: another source of the unit may include the header.
foreach(name IN ITEMS macro own_label)
  if(NOT unit_${name} STREQUAL "alone")
    list(APPEND failures "${name} is in unit ${unit_${name}}, not alone")
  endif()
endforeach()
# Functions for the rest of the program may be overloads of one another; a helper of
# one's name is kept from them.
if(NOT unit_shared STREQUAL unit_overload)
  list(APPEND failures "the overloads shared and overload were kept apart")
endif()
if(unit_own_text STREQUAL unit_shared OR unit_own_text STREQUAL unit_overload)
  list(APPEND failures "own_text shares a unit with toText's overloads (${unit_own_text})")
endif()
# Member definitions, operators and PrintTo are no top-level name of the source's own.
if(NOT unit_member_a STREQUAL unit_member_b)
  list(APPEND failures "member_a and member_b were kept apart (${unit_member_a}, ${unit_member_b})")
endif()
if(NOT unit_ids_a STREQUAL unit_row_a OR NOT unit_ids_b STREQUAL unit_row_b)
  list(JOIN groups ", " units)
  list(APPEND failures "sources sharing nothing were kept apart: ${units}")
endif()

# A unit holds no more sources than the batch.
tovra_unity_groups(small 2 "" ${WORK_DIR}/member_a.cpp ${WORK_DIR}/ids_a.cpp ${WORK_DIR}/row_b.cpp)
list(TRANSFORM small REPLACE "^.*\\|" "")
if(NOT small STREQUAL "0;0;1")
  list(APPEND failures "batches of two: ${small}")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "unity units:\n  ${text}")
endif()
message(STATUS "unity units keep top-level names apart")
