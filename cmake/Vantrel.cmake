# Build helpers shared by every directory.
#
# The driver is one source tree built two ways. Subsystem directories only name their
# sources; the libraries are made here once everything is collected:
#   vantrel_driver_host            the driver + Platform/Common + Platform/Host, for the emulator
#   vantrel_driver_host_<variant>  the same with other build-time settings (tests of other paths)
#   vemu                           the emulator (machine, firmware, protocols, image loader)

define_property(GLOBAL PROPERTY VANTREL_DRIVER_SOURCES BRIEF_DOCS "driver sources" FULL_DOCS "both builds")
define_property(GLOBAL PROPERTY VANTREL_HOST_PLATFORM_SOURCES BRIEF_DOCS "Platform/Host" FULL_DOCS "host build only")
define_property(GLOBAL PROPERTY VANTREL_FIRMWARE_PLATFORM_SOURCES BRIEF_DOCS "Platform/Firmware" FULL_DOCS "image only")
define_property(GLOBAL PROPERTY VANTREL_EMULATOR_SOURCES BRIEF_DOCS "emulator" FULL_DOCS "host only")
define_property(GLOBAL PROPERTY VANTREL_DRIVER_VARIANTS BRIEF_DOCS "variants" FULL_DOCS "name=defines")

function(_vantrel_append property)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ${property} "${path}")
  endforeach()
endfunction()

function(vantrel_add_driver_sources)
  _vantrel_append(VANTREL_DRIVER_SOURCES ${ARGN})
endfunction()
function(vantrel_add_host_platform_sources)
  _vantrel_append(VANTREL_HOST_PLATFORM_SOURCES ${ARGN})
endfunction()
function(vantrel_add_firmware_platform_sources)
  _vantrel_append(VANTREL_FIRMWARE_PLATFORM_SOURCES ${ARGN})
endfunction()
function(vantrel_add_emulator_sources)
  _vantrel_append(VANTREL_EMULATOR_SOURCES ${ARGN})
endfunction()

# vantrel_driver_variant(NAME VANTREL_DIRECT_ECAM_ACCESS=1 ...): a second host driver library
# with other build-time settings, linked by the tests of that path.
function(vantrel_driver_variant name)
  set_property(GLOBAL APPEND PROPERTY VANTREL_DRIVER_VARIANTS "${name}")
  set_property(GLOBAL PROPERTY VANTREL_DRIVER_VARIANT_${name} "${ARGN}")
endfunction()

# Flags of driver code in the host build: what the image build forbids is forbidden here too.
add_library(vantrel_driver_options INTERFACE)
target_include_directories(vantrel_driver_options INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_compile_options(vantrel_driver_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -Wall -Wextra -Wno-unused-parameter -mno-red-zone)

set(VANTREL_BASE_DEFINES "")
if(VANTREL_REGISTER_TRACE)
  list(APPEND VANTREL_BASE_DEFINES VANTREL_REGISTER_TRACE_ENABLE=1)
endif()

function(_vantrel_make_driver target defines)
  get_property(driver GLOBAL PROPERTY VANTREL_DRIVER_SOURCES)
  get_property(host GLOBAL PROPERTY VANTREL_HOST_PLATFORM_SOURCES)
  add_library(${target} STATIC ${driver} ${host})
  target_link_libraries(${target} PUBLIC vantrel_driver_options)
  # Test mutants exist only here, switched at run time; the image has none (TestMutantLib.h).
  target_compile_definitions(${target} PUBLIC ${VANTREL_BASE_DEFINES} ${defines} VANTREL_TEST_MUTANTS=1)
  # Platform/Host reaches the machine model (Emulator/Machine).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/Emulator)
  # The driver's writable globals in sections of their own, so that each platform the
  # emulator builds can put them back as loaded (Platform/Host/DriverState.h). Platform/Host
  # keeps its own state.
  set_source_files_properties(${driver} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/Platform/Host/DriverSections.h")
endfunction()

# Platform/Host calls the machine model and the emulator calls the driver's entry: the two
# static libraries need each other, so they are linked as one group.
function(vantrel_link_host target driver)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${driver},vemu>")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR}/Emulator ${PROJECT_SOURCE_DIR})
endfunction()

function(vantrel_finish_libraries)
  get_property(emu GLOBAL PROPERTY VANTREL_EMULATOR_SOURCES)
  add_library(vemu STATIC ${emu})
  target_include_directories(vemu PUBLIC ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR}/Emulator ${PROJECT_SOURCE_DIR})
  target_compile_options(vemu PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(vemu PUBLIC vantrel_pecoff vantrel_bootscript)

  _vantrel_make_driver(vantrel_driver_host "")
  get_property(variants GLOBAL PROPERTY VANTREL_DRIVER_VARIANTS)
  foreach(variant IN LISTS variants)
    get_property(defines GLOBAL PROPERTY VANTREL_DRIVER_VARIANT_${variant})
    _vantrel_make_driver(vantrel_driver_host_${variant} "${defines}")
  endforeach()
endfunction()

# vantrel_add_test(NAME sources... [DRIVER target]): a GoogleTest program, each case run in
# its own process by ctest; run by hand, with any filter or order, each case still starts
# from a freshly loaded driver (Tests/FreshModule.cpp). Its main is the strict bench's
# (Tests/Support): a test fails on any platform fault it did not say it expects. Exported
# symbols let a fault name the host functions that made it.
function(vantrel_add_test name)
  cmake_parse_arguments(ARG "" "DRIVER" "" ${ARGN})
  if(NOT ARG_DRIVER)
    set(ARG_DRIVER vantrel_driver_host)
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  # Each case starts from the driver as loaded, also when one process runs many.
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests/FreshModule.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/Tests)
  vantrel_link_host(${name} ${ARG_DRIVER})
  target_link_libraries(${name} PRIVATE GTest::gtest vantrel_test_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY VANTREL_TEST_PROGRAMS ${name})
endfunction()
