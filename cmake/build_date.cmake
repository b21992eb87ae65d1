# korvane_build_date(<date var> <watch var> <source dir>)
# The day the sources are from, as YYYY-MM-DD in UTC, so that two builds of the same sources carry
# the same date: SOURCE_DATE_EPOCH when set (Debian's package builds set it from the changelog),
# else the date of the last commit when <source dir> is the top of a git work tree, else today.
# <watch var> names the file that changes with every commit (empty outside git), so the caller can
# configure again when the sources move on.
function(korvane_build_date date_var watch_var source_dir)
  set(watch "")
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    korvane_last_commit(epoch watch "${source_dir}")
    if(epoch)
      # string(TIMESTAMP) reads the moment from this variable, the one way CMake formats a given
      # epoch; it is set only for that call.
      set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
    endif()
  endif()
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  if(epoch)
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${date_var} "${date}" PARENT_SCOPE)
  set(${watch_var} "${watch}" PARENT_SCOPE)
endfunction()

# The last commit's time in seconds since the epoch, and the reflog that a new commit touches;
# both empty unless <source dir> is the top of a git work tree (an unpacked source archive inside
# some other repository must not take that repository's date).
function(korvane_last_commit epoch_var watch_var source_dir)
  set(${epoch_var} "" PARENT_SCOPE)
  set(${watch_var} "" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel --git-path logs/HEAD
    WORKING_DIRECTORY "${source_dir}"
    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  list(GET lines 0 top)
  list(GET lines 1 reflog)
  get_filename_component(top "${top}" REALPATH)
  get_filename_component(wanted "${source_dir}" REALPATH)
  if(NOT top STREQUAL wanted)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
    WORKING_DIRECTORY "${source_dir}"
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    return()
  endif()
  set(${epoch_var} "${epoch}" PARENT_SCOPE)
  get_filename_component(reflog "${reflog}" ABSOLUTE BASE_DIR "${source_dir}")
  if(EXISTS "${reflog}")
    set(${watch_var} "${reflog}" PARENT_SCOPE)
  endif()
endfunction()
