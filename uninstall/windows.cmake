# The Windows x64 programs: the uninstaller, the helpers its end-to-end tests run under Wine and,
# configured apart with UNINSTALL_TEST_PROGRAMS, the GoogleTest program of the removal operations.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_compile_options(-Wall -Wextra)
# Only system DLLs may be imported: the uninstaller runs on a bare Windows.
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(removal STATIC
  tables.cpp
  inf_lines.cpp
  oem_infs.cpp
  devices.cpp
  enum_key.cpp
  windows_file.cpp)
target_include_directories(removal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(removal PUBLIC setupapi advapi32)

add_library(test_devices STATIC tests/test_devices.cpp)
target_include_directories(test_devices PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(test_devices PUBLIC setupapi)

option(UNINSTALL_TEST_PROGRAMS "Build the GoogleTest program of the removal operations" OFF)

if(NOT UNINSTALL_TEST_PROGRAMS)
  add_executable(uninstall WIN32 uninstall.cpp uninstall.rc)
  target_link_libraries(uninstall PRIVATE removal user32)

  # Creating and listing devices, reading the message box.
  add_executable(devtool tests/devtool.cpp)
  target_link_libraries(devtool PRIVATE test_devices)
  add_executable(boxtext tests/boxtext.cpp)
  target_link_libraries(boxtext PRIVATE user32)
else()
  # GoogleTest built from source for the target, as no Windows build of it is packaged. It needs
  # std::mutex, which only the posix thread model of the compilers has.
  set(GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  add_executable(removal_tests tests/removal_test.cpp tests/resources_test.cpp tests/misreport_test.cpp)
  target_link_libraries(removal_tests PRIVATE removal test_devices gtest_main version)
  # The resource tests read the built uninstall.exe, which Wine reaches through drive Z:.
  set(UNINSTALL_EXE_FOR_TESTS "" CACHE FILEPATH "Host path of the uninstall.exe the resource tests read")
  target_compile_definitions(removal_tests PRIVATE UNINSTALL_EXE="Z:${UNINSTALL_EXE_FOR_TESTS}")

  # Hostile inputs; its own main also serves as the second process that holds a file open.
  add_executable(bad_input_tests tests/bad_input_test.cpp)
  target_link_libraries(bad_input_tests PRIVATE removal test_devices gtest)
endif()
