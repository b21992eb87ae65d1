# Precompiled headers. Most of a compile here is spent parsing Qt's headers; a handful of targets
# precompile the ones they share, and every other target reuses the one made with the same Qt
# modules. A precompiled header is only valid with the definitions it was made with (each module
# adds its QT_<MODULE>_LIB, and QtTest's headers read them), so a target reuses one only when its
# Qt modules are exactly those of the target that made it. Should it still not match, GCC says so
# (-Winvalid-pch, which CMake passes) and reads the plain headers: slower, never wrong.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which also shows a source that only
# compiles because the precompiled header supplies an include it lacks.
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

# Lets every compiled target without a precompiled header of its own reuse the one of the first
# owner with the same Qt modules. Called once, after all targets are defined.
function(korvane_share_precompiled_headers)
  set(owners "")
  foreach(owner IN LISTS ARGN)
    if(TARGET ${owner})
      list(APPEND owners ${owner})
      korvane_qt_modules(modules_${owner} ${owner})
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
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# What to precompile was measured: loading a precompiled header costs a compile about two seconds,
# so each one holds only what nearly every source of its layer parses anyway. Whole modules
# (<QtWidgets>, <QtNetwork>) made compiles slower, not faster; <QtTest> is what every test includes.
set(KORVANE_PCH_CORE <QByteArray> <QDebug> <QObject> <QString> <QVector> <functional> <memory>)
set(KORVANE_PCH_WIDGETS <QApplication> <QLabel> <QMessageBox> <QPainter> <QPushButton> <QWidget>)

# The four owners: the core, the desktop library, and the two test-support libraries (the tests
# with widgets and those without). Everything else reuses one of theirs.
function(korvane_precompile_headers)
  set(owners "")
  if(TARGET korvane_core)
    target_precompile_headers(korvane_core PRIVATE ${KORVANE_PCH_CORE})
    list(APPEND owners korvane_core)
  endif()
  if(TARGET korvane_gui_lib)
    target_precompile_headers(korvane_gui_lib PRIVATE ${KORVANE_PCH_CORE} ${KORVANE_PCH_WIDGETS})
    list(APPEND owners korvane_gui_lib)
  endif()
  if(TARGET korvane_testsupport)
    target_precompile_headers(korvane_testsupport PRIVATE <QtTest>)
    list(APPEND owners korvane_testsupport)
  endif()
  if(TARGET korvane_guitestsupport)
    target_precompile_headers(korvane_guitestsupport PRIVATE <QtTest> ${KORVANE_PCH_WIDGETS})
    list(APPEND owners korvane_guitestsupport)
  endif()
  korvane_share_precompiled_headers(${owners})
endfunction()
