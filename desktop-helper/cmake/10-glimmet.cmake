# The helper's logic over the platform interface, the Linux layer and the
# program. JSON is nlohmann-json, grapheme clusters come from utf8proc and
# the secret pattern is searched with oniguruma; the only piece of the stage
# library it links is SHA-256.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GLIMMET_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(GLIMMET_ONIG REQUIRED IMPORTED_TARGET oniguruma)
# The Linux desktop: the accessibility bus client, GIO to find that bus
# without starting one, and the X test extension for input events.
pkg_check_modules(GLIMMET_DESKTOP REQUIRED IMPORTED_TARGET atspi-2 gio-2.0 x11 xtst)

add_library(glimmet_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/apps.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/inspect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/action.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform-linux.cpp)
target_include_directories(glimmet_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(glimmet_core
  PUBLIC runtime_json
  PRIVATE zorv_sha256 PkgConfig::GLIMMET_UTF8PROC PkgConfig::GLIMMET_ONIG PkgConfig::GLIMMET_DESKTOP)
# Library code in units, without the shared precompiled header: the desktop
# libraries' -pthread defines _REENTRANT, which the header was compiled without.
runtime_library_code(glimmet_core NO_PCH)

add_executable(glimmet ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(glimmet PRIVATE glimmet_core)
# One request per run, whose time is the accessibility bus's: the helper
# compiles at -O1, a third less compile time than -O2 for the same program.
target_compile_options(glimmet_core PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
target_compile_options(glimmet PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)

if(RUNTIME_BUILD_TESTS)
  # The fake desktop serves the unit tests and a test-only build of the
  # program that the Python checks drive like the host application does.
  add_library(glimmet_fake_desktop STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_desktop.cpp)
  target_include_directories(glimmet_fake_desktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(glimmet_fake_desktop PUBLIC glimmet_core)
  runtime_test_code(glimmet_fake_desktop)

  add_executable(glimmet_fake ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_fake_main.cpp)
  target_link_libraries(glimmet_fake PRIVATE glimmet_fake_desktop)
  runtime_test_code(glimmet_fake)
endif()

runtime_test_sources(glimmet_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_glimmet_entry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_glimmet_apps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_glimmet_inspect.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_glimmet_action.cpp
  LIBS glimmet_fake_desktop
  DEFINITIONS GLIMMET_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")

# Replies read by Python's json.loads, fingerprints checked against hashlib.
runtime_python_test(NAME glimmet_replies SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_replies.py
  ARGS $<TARGET_FILE:glimmet> $<TARGET_FILE:glimmet_fake> ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop.json)
# The program at a terminal: --help, refused arguments, the usage's examples.
runtime_python_test(NAME glimmet_command_line SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_command_line.py
  ARGS $<TARGET_FILE:glimmet>)
runtime_python_test(NAME glimmet_fingerprint SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_fingerprint.py
  ARGS $<TARGET_FILE:glimmet_fake> ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop.json)
# The page's members of an "inspect" reply and of its elements are the reply's.
runtime_python_test(NAME glimmet_page_members SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_page_members.py
  ARGS $<TARGET_FILE:glimmet_fake> ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop.json ${PROJECT_SOURCE_DIR}/docs/glimmet.md)

if(RUNTIME_BUILD_TESTS)
  # The real program on a private desktop of its own (Xvfb, a session bus,
  # the accessibility bus and a GTK 3 application); skipped, with the reason,
  # only where Xvfb or the bus cannot start.
  add_test(NAME glimmet_desktop
    COMMAND ${RUNTIME_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_desktop.py
            $<TARGET_FILE:glimmet> ${CMAKE_CURRENT_SOURCE_DIR}/tests/glimmet_desktop_app.py)
  set_tests_properties(glimmet_desktop PROPERTIES LABELS desktop SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
