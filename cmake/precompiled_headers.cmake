# Precompiled headers for the tests. Most of a test's compile is spent parsing <QtTest>, which
# pulls in the whole of QtCore; two test-support libraries precompile it, and every other target
# linking them reuses the one made with the same Qt modules. A precompiled header is only valid
# with the definitions it was made with (each module adds its QT_<MODULE>_LIB, and QtTest's headers
# read them), so a target reuses one only when its Qt modules are exactly those of its maker.
# Should it still not match, GCC says so (-Winvalid-pch, which CMake passes) and reads the plain
# headers: slower, never wrong. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
#
# Measured on two cores, loading one costs a compile one to two seconds: a precompiled header pays
# only where its sources parse all of it anyway. The core's and the desktop's sources include
# few Qt headers each, and with one of their own they built no faster; the moc files the tests
# compile apart are near empty, and are left without.
#
# ccache keeps working when its sloppiness includes pch_defines and time_macros.

# The Qt modules a target compiles with: those it links, and those its libraries pass on.
function(korvane_qt_modules out target)
  set(modules "")
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt5::")
      list(APPEND modules ${item})
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    # A target's own links all count; a library's private ones ($<LINK_ONLY:...>) do not.
    if(item STREQUAL target)
      get_target_property(links ${item} LINK_LIBRARIES)
    else()
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      if(link AND NOT link MATCHES "^\\$<")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  list(SORT modules)
  set(${out} "${modules}" PARENT_SCOPE)
endfunction()

# Every build-system target in a folder and the folders below it.
function(korvane_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    korvane_targets_below(below ${child})
    list(APPEND targets ${below})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# The moc sources AUTOMOC compiles on their own; the tests' are empty (their moc output is
# included by the test's source), so loading a precompiled header would be all their cost.
function(korvane_skip_moc_compilation target)
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
      TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# The two owners precompile <QtTest> (the widget tests' with the widget module's parts of it);
# every other compiled target with the same Qt modules as one of them reuses that one. Called once,
# after all targets are defined.
function(korvane_precompile_headers)
  # Setting a source's property from another folder needs CMake 3.18.
  if(CMAKE_VERSION VERSION_LESS 3.18)
    return()
  endif()
  set(owners "")
  foreach(owner korvane_guitestsupport korvane_testsupport)
    if(TARGET ${owner})
      target_precompile_headers(${owner} PRIVATE <QtTest>)
      korvane_skip_moc_compilation(${owner})
      korvane_qt_modules(modules_${owner} ${owner})
      list(APPEND owners ${owner})
    endif()
  endforeach()
  korvane_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR own OR reused OR target IN_LIST owners)
      continue()
    endif()
    korvane_qt_modules(modules ${target})
    foreach(owner IN LISTS owners)
      if(modules STREQUAL modules_${owner})
        target_precompile_headers(${target} REUSE_FROM ${owner})
        korvane_skip_moc_compilation(${target})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
