# Libraries of the cross-build that the target's toolchain does not bring.
#
# SQLite: its amalgamation (cmake/sqlite-amalgamation.sh fetches and checks it) compiled into a
# static library under the usual imported name.
set(MV_SQLITE_AMALGAMATION "" CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${MV_SQLITE_AMALGAMATION}/sqlite3.c")
  message(FATAL_ERROR "MV_SQLITE_AMALGAMATION must name a folder with sqlite3.c (see cmake/sqlite-amalgamation.sh)")
endif()
add_library(mv_sqlite3 STATIC ${MV_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(mv_sqlite3 SYSTEM PUBLIC ${MV_SQLITE_AMALGAMATION})
target_compile_definitions(mv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
target_compile_options(mv_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS mv_sqlite3)

# JSON for Modern C++ is header-only: the build machine's copy serves, seen through a folder of
# its own so that no other host header comes into the target's search path.
find_path(MV_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(mv_json_include ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${mv_json_include})
if(NOT EXISTS ${mv_json_include}/nlohmann)
  file(CREATE_LINK ${MV_NLOHMANN_DIR}/nlohmann ${mv_json_include}/nlohmann SYMBOLIC)
endif()
add_library(mv_nlohmann_json INTERFACE)
target_include_directories(mv_nlohmann_json SYSTEM INTERFACE ${mv_json_include})
add_library(nlohmann_json::nlohmann_json ALIAS mv_nlohmann_json)
