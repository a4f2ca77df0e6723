# Every library the project builds against, found once for all targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Gui Widgets Qml Quick QuickControls2 Svg Test Concurrent DBus)
find_package(SQLiteCpp REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)

# libzip's CMake file is broken on Debian: use its pkg-config file.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# GVfs file metadata (the GNU/Linux sync-status emblems).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()

find_path(PACPARSER_INCLUDE_DIR pacparser.h REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
add_library(pacparser::pacparser UNKNOWN IMPORTED)
set_target_properties(pacparser::pacparser PROPERTIES
  IMPORTED_LOCATION ${PACPARSER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PACPARSER_INCLUDE_DIR})

find_path(BACKWARD_INCLUDE_DIR backward.hpp REQUIRED)
find_library(DW_LIBRARY dw)
add_library(backward::backward INTERFACE IMPORTED)
set_target_properties(backward::backward PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${BACKWARD_INCLUDE_DIR})
if(DW_LIBRARY)
  set_property(TARGET backward::backward PROPERTY INTERFACE_COMPILE_DEFINITIONS BACKWARD_HAS_DW=1)
  set_property(TARGET backward::backward PROPERTY INTERFACE_LINK_LIBRARIES ${DW_LIBRARY})
endif()

if(QFERROW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  include(GoogleTest)
endif()
if(QFERROW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
