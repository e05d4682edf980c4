# One test executable per module folder under tests/ (tests/e2e holds process tests),
# so a Wine run starts a handful of processes, not one per case.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(SG_GTEST gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(SG_GTEST GTest::gtest GTest::gmock)
endif()

# The shared fakes and fixtures, compiled once for every test executable.
file(GLOB support_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(NOT WIN32)
  # Finding and working windows, for the desktop test's driver.
  list(FILTER support_src EXCLUDE REGEX "_win32\\.cpp$")
endif()
add_library(sg_test_support STATIC ${support_src})
target_include_directories(sg_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sg_test_support PUBLIC sgcore ${SG_GTEST})

file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
set(SG_TEST_NAMES)
foreach(dir IN LISTS test_dirs)
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(name ${dir} NAME)
  if(name STREQUAL "e2e" OR name STREQUAL "support" OR name STREQUAL "layers")
    continue()
  endif()
  file(GLOB t_src CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT t_src)
    continue()
  endif()
  add_executable(test_${name} ${t_src} ${CMAKE_SOURCE_DIR}/tests/test_main.cpp)
  target_link_libraries(test_${name} PRIVATE sg_test_support sgcore ${SG_GTEST})
  if(CMAKE_CROSSCOMPILING)
    set(test_label windows)
  else()
    set(test_label native)
  endif()
  add_test(NAME ${test_label}_${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${test_label}_${name} PROPERTIES LABELS "${test_label};unit" TIMEOUT 900)
  list(APPEND SG_TEST_NAMES ${name})
endforeach()

# A stand-in engine program that the render tests run as a child process.
add_executable(fake_ghostpdl ${CMAKE_SOURCE_DIR}/tests/render/fixtures/fake_ghostpdl.cpp)
# It runs under a memory limit, which the sanitizers' address space reservations cannot meet.
if(NOT CMAKE_CROSSCOMPILING AND (SPOOLGATE_SANITIZE OR SPOOLGATE_SANITIZE_THREAD))
  target_compile_options(fake_ghostpdl PRIVATE -fno-sanitize=all)
  target_link_options(fake_ghostpdl PRIVATE -fno-sanitize=all)
endif()
add_dependencies(test_render fake_ghostpdl)

# A stand-in PDF library for the loader tests, one folder per variant, and the probe that
# loads it in a fresh process per folder layout (the load happens once per process).
if(WIN32)
  enable_language(C)
  set(pdfium_fixture_src ${CMAKE_SOURCE_DIR}/tests/render/fixtures/pdfium_fixture.c)
  set(pdfium_fixture_dir ${CMAKE_BINARY_DIR}/pdfium_fixtures)
  foreach(variant full no_page_size no_page_height no_render no_progressive fail_attach)
    add_library(pdfium_${variant} SHARED ${pdfium_fixture_src})
    if(NOT variant STREQUAL "full")
      string(TOUPPER ${variant} flag)
      target_compile_definitions(pdfium_${variant} PRIVATE FIXTURE_${flag})
    endif()
    set_target_properties(pdfium_${variant} PROPERTIES OUTPUT_NAME pdfium PREFIX ""
                          RUNTIME_OUTPUT_DIRECTORY ${pdfium_fixture_dir}/${variant}
                          ARCHIVE_OUTPUT_DIRECTORY ${pdfium_fixture_dir}/${variant})
    add_dependencies(test_render pdfium_${variant})
  endforeach()
  # The same library built for 32-bit Windows, which a 64-bit program cannot load.
  add_custom_command(OUTPUT ${pdfium_fixture_dir}/x86/pdfium.dll
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${pdfium_fixture_dir}/x86
                     COMMAND i686-w64-mingw32-gcc-posix -O2 -Wall -Wextra -shared -static-libgcc
                             -o ${pdfium_fixture_dir}/x86/pdfium.dll ${pdfium_fixture_src}
                     DEPENDS ${pdfium_fixture_src} VERBATIM)
  add_custom_target(pdfium_x86 DEPENDS ${pdfium_fixture_dir}/x86/pdfium.dll)
  add_dependencies(test_render pdfium_x86)
  add_executable(pdfium_probe ${CMAKE_SOURCE_DIR}/tests/render/fixtures/pdfium_probe.cpp)
  target_link_libraries(pdfium_probe PRIVATE sgcore)
  add_dependencies(test_render pdfium_probe)
endif()

# The Windows test executables of a sibling cross build, run under Wine from here; listed only
# when that build is configured (scripts/build.sh configures it first), so a Linux-only checkout
# lists no test that cannot run.
if(SPOOLGATE_WINDOWS_BUILD_DIR AND NOT EXISTS ${SPOOLGATE_WINDOWS_BUILD_DIR}/CMakeCache.txt)
  set(SPOOLGATE_WINDOWS_BUILD_DIR "")
endif()
if(NOT CMAKE_CROSSCOMPILING AND SPOOLGATE_WINDOWS_BUILD_DIR)
  foreach(name IN LISTS SG_TEST_NAMES)
    add_test(NAME windows_${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run ${SPOOLGATE_WINDOWS_BUILD_DIR}/test_${name}.exe --gtest_brief=1)
    set_tests_properties(windows_${name} PROPERTIES LABELS "windows;unit" TIMEOUT 900)
  endforeach()
endif()

# Process-level tests: the real program over loopback.
if(NOT CMAKE_CROSSCOMPILING AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
    foreach(t IN LISTS e2e_tests)
      get_filename_component(tname ${t} NAME_WE)
      # test_cups*: the Linux program on its CUPS spooler, against a private cupsd.
      if(tname MATCHES "^test_cups")
        add_test(NAME e2e_cups_${tname}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py ${t} --target cups --exe $<TARGET_FILE:spoolgate>)
        set_tests_properties(e2e_cups_${tname} PROPERTIES LABELS "e2e;native" TIMEOUT 600)
        continue()
      endif()
      # test_*_wine: the Windows program only.
      if(NOT tname MATCHES "_wine$")
        add_test(NAME e2e_native_${tname}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py ${t} --target native --exe $<TARGET_FILE:spoolgate>)
        set_tests_properties(e2e_native_${tname} PROPERTIES LABELS "e2e;native" TIMEOUT 600)
      endif()
      # test_*_linux: the Linux program only.
      if(SPOOLGATE_WINDOWS_BUILD_DIR AND NOT tname MATCHES "_linux$")
        add_test(NAME e2e_wine_${tname}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py ${t} --target wine --exe ${SPOOLGATE_WINDOWS_BUILD_DIR}/spoolgate.exe)
        set_tests_properties(e2e_wine_${tname} PROPERTIES LABELS "e2e;windows" TIMEOUT 900 RUN_SERIAL ON)
      endif()
    endforeach()
  endif()
endif()

# Datagrams of the mDNS response builder, decoded by a DNS parser in tests/e2e/test_mdns.py.
add_executable(mdns_dump ${CMAKE_SOURCE_DIR}/tests/e2e/mdns_dump.cpp)
target_link_libraries(mdns_dump PRIVATE sgcore)

# The layers: an include that climbs does not compile (native build only; one run covers it).
if(NOT CMAKE_CROSSCOMPILING)
  include(${CMAKE_SOURCE_DIR}/cmake/LayerCheck.cmake)
endif()
