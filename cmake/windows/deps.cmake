# Dependencies of the Windows cross build, from the same Debian packages as the Linux
# build: Boost (Asio, Beast, JSON) and fmt header-only from their installed headers,
# utf8proc compiled from its Debian source package, GoogleTest from Debian's sources,
# SHA-256 from the system's CNG (bcrypt). The cross compiler sees only a folder of links
# to the headers it needs, never the host's whole /usr/include, whose C library headers
# would shadow mingw-w64's.
set(corvane_windows_include ${CMAKE_BINARY_DIR}/windows-deps/include)
file(MAKE_DIRECTORY ${corvane_windows_include})
foreach(dir boost fmt)
  if(NOT EXISTS ${corvane_windows_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${corvane_windows_include}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 APIs; lean windows.h, and no min/max macros breaking std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Coroutine-heavy objects pass the 32k section limit of the default COFF format.
add_compile_options(-Wa,-mbig-obj)

add_library(corvane_boost_headers INTERFACE)
target_include_directories(corvane_boost_headers SYSTEM INTERFACE ${corvane_windows_include})
target_link_libraries(corvane_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS corvane_boost_headers)
add_library(Boost::system ALIAS corvane_boost_headers)  # header-only since Boost 1.69

add_library(corvane_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_link_libraries(corvane_boost_json PUBLIC corvane_boost_headers)
add_library(Boost::json ALIAS corvane_boost_json)

add_library(corvane_fmt INTERFACE)
target_include_directories(corvane_fmt SYSTEM INTERFACE ${corvane_windows_include})
target_compile_definitions(corvane_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS corvane_fmt)

# utf8proc: Debian's source package, fetched into the build tree at configure time.
set(corvane_utf8proc_dir ${CMAKE_BINARY_DIR}/windows-deps/src/utf8proc)
if(NOT EXISTS ${corvane_utf8proc_dir}/utf8proc.c)
  message(STATUS "Fetching the utf8proc source package")
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-source utf8proc ${CMAKE_BINARY_DIR}/windows-deps/src
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the utf8proc source package (apt-get source utf8proc)")
  endif()
endif()
enable_language(C)
# utf8proc.c includes utf8proc_data.c itself.
add_library(corvane_utf8proc STATIC ${corvane_utf8proc_dir}/utf8proc.c)
target_compile_definitions(corvane_utf8proc PUBLIC UTF8PROC_STATIC)
target_include_directories(corvane_utf8proc SYSTEM PUBLIC ${corvane_utf8proc_dir})
target_compile_options(corvane_utf8proc PRIVATE -w)  # third-party code, not ours to fix
add_library(PkgConfig::UTF8PROC ALIAS corvane_utf8proc)

find_package(Threads REQUIRED)

if(CORVANE_BUILD_TESTS)
  # GoogleTest and GoogleMock from the sources Debian installs; tests/ finds them through
  # cmake/windows/FindGTest.cmake.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

  # Test programs run under wine, in a private prefix inside the build tree. The prefix
  # is made by the build: its first start takes longer than ctest allows for listing a
  # test program's tests.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
  find_program(CORVANE_WINE wine)
  if(CORVANE_WINE)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/wineprefix/.ready
                       COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                       COMMENT "Creating the wine prefix for the tests")
    add_custom_target(corvane_wineprefix ALL DEPENDS ${CMAKE_BINARY_DIR}/wineprefix/.ready)
  endif()
  # The end-to-end suites drive a Linux binary; the Windows build has its own smoke test
  # (tests/windows, `make test-windows`).
  set(CORVANE_NODE "" CACHE FILEPATH "node for the end-to-end tests; not used by the Windows build" FORCE)
endif()
