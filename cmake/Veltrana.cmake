# Build helpers shared by every component, test, benchmark and fuzz target.

set(VELTRANA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(VELTRANA_SANITIZE)
  # GCC's "undefined" leaves out float-cast-overflow (a floating-point value
  # converted to an integer type that cannot hold it); clang's includes it.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(VELTRANA_FUZZ)
  # Undefined behaviour ends the run like a memory error, so libFuzzer keeps
  # the input and a fuzz run fails on it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTRANA_TSAN)
  if(VELTRANA_SANITIZE OR VELTRANA_FUZZ)
    message(FATAL_ERROR "VELTRANA_TSAN cannot be combined with VELTRANA_SANITIZE or VELTRANA_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# veltrana_add_component(<name> MODULE <module> SOURCES ... DEPS ...)
# Adds an internal static library. MODULE is the module name written in log
# records ("VeltranaSDK", "VeltranaAnalytics" or "VeltranaNetworking").
function(veltrana_add_component name)
  cmake_parse_arguments(ARG "" "MODULE" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MODULE)
    set(ARG_MODULE VeltranaSDK)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE VELTRANA_MODULE="${ARG_MODULE}")
  target_compile_options(${name} PRIVATE ${VELTRANA_WARNINGS})
  # Its objects go into the shared library, which exports only what the public
  # headers mark VELTRANA_EXPORT.
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY VELTRANA_COMPONENTS ${name})
endfunction()

# The one shared library of the kit, made of every component.
function(veltrana_add_shared_library)
  get_property(components GLOBAL PROPERTY VELTRANA_COMPONENTS)
  add_library(VeltranaSDK SHARED ${PROJECT_SOURCE_DIR}/src/Version.cpp)
  add_library(VeltranaSDK::VeltranaSDK ALIAS VeltranaSDK)
  target_include_directories(VeltranaSDK PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # What an app needs besides the library: C++20 and the JSON headers that
  # public headers include.
  target_compile_features(VeltranaSDK PUBLIC cxx_std_20)
  target_link_libraries(VeltranaSDK PUBLIC nlohmann_json::nlohmann_json)
  # Every object of every component goes in (whole archives); the archives
  # themselves then only bring their external dependencies. Components also
  # depend on each other, so a WHOLE_ARCHIVE link feature would clash with
  # their plain transitive links.
  foreach(component IN LISTS components)
    target_sources(VeltranaSDK PRIVATE $<TARGET_OBJECTS:${component}>)
  endforeach()
  target_link_libraries(VeltranaSDK PRIVATE ${components})
  set_target_properties(VeltranaSDK PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Only the public API is exported: the components are built with hidden
  # visibility and the public headers mark what is exported (VELTRANA_EXPORT);
  # the map keeps the template code of other libraries local as well.
  set(map ${PROJECT_SOURCE_DIR}/cmake/VeltranaSDK.map)
  target_link_options(VeltranaSDK PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET VeltranaSDK APPEND PROPERTY LINK_DEPENDS ${map})
  # Every internal library at once, for benchmarks, fuzz targets and tools
  # that reach past the public API.
  add_library(veltrana_all INTERFACE)
  target_link_libraries(veltrana_all INTERFACE ${components})
endfunction()

# veltrana_add_test(<name> SOURCES ... DEPS ...)
# A GoogleTest executable registered with ctest. Under VELTRANA_TSAN only the
# programs whose sources start real threads (std::thread or RealRuntime) are
# built (target veltrana_tsan_tests) and registered; the rest stay out of "all".
function(veltrana_add_test name)
  cmake_parse_arguments(ARG "" "MODULE" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MODULE)
    set(ARG_MODULE VeltranaSDK)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} veltrana_testing GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE VELTRANA_MODULE="${ARG_MODULE}"
    VELTRANA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${VELTRANA_WARNINGS})
  if(VELTRANA_TSAN)
    set(real_threads FALSE)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(EXISTS ${path})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
        file(READ ${path} text)
        if(text MATCHES "RealRuntime|std::thread")
          set(real_threads TRUE)
        endif()
      endif()
    endforeach()
    if(NOT real_threads)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    if(NOT TARGET veltrana_tsan_tests)
      add_custom_target(veltrana_tsan_tests)
    endif()
    add_dependencies(veltrana_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# veltrana_add_bench(<name> SOURCES ... DEPS ...)
function(veltrana_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE VELTRANA_MODULE="VeltranaSDK")
endfunction()

# veltrana_add_fuzzer(<name> SOURCES ... DEPS ...)
function(veltrana_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(${name} PRIVATE VELTRANA_MODULE="VeltranaSDK")
  set_property(GLOBAL APPEND PROPERTY VELTRANA_FUZZERS ${name})
endfunction()
