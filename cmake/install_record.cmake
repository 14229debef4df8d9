# Run inside `cmake --install` twice, as install(CODE): PHASE "begin" before anything is installed,
# PHASE "end" after everything. It records what this install wrote, with the DESTDIR it wrote to,
# so that `make uninstall` removes exactly that whatever DESTDIR says then:
#   RECORD_FILES  every file installed, DESTDIR included
#   RECORD_DIRS   the directories the install created (absent at "begin", or recorded as created
#                 by the install before it into the same DESTDIR), deepest first
# The record goes to $CORVEL_INSTALL_RECORD, or install_record.cmake in the build directory.
# CANDIDATE_DIRS lists the install destinations; they and their parents may be created.
if(PHASE STREQUAL "begin")
  set(corvel_dirs_before "")
  foreach(dir IN LISTS CANDIDATE_DIRS)
    while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
      if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
        list(APPEND corvel_dirs_before "${dir}")
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  return()
endif()

set(record "$ENV{CORVEL_INSTALL_RECORD}")
if(record STREQUAL "")
  set(record "${BUILD_DIR}/install_record.cmake")
endif()
set(files "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  # The manifest names files as installed; prefix DESTDIR unless it is there already.
  if(NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT file MATCHES "^$ENV{DESTDIR}")
    set(file "$ENV{DESTDIR}${file}")
  endif()
  list(APPEND files "${file}")
endforeach()
set(created "")
foreach(dir IN LISTS CANDIDATE_DIRS)
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    # list(FIND), not IN_LIST: install scripts run under old policies.
    list(FIND corvel_dirs_before "${dir}" before)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}" AND before EQUAL -1)
      list(APPEND created "$ENV{DESTDIR}${dir}")
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
# A directory an earlier install into the same DESTDIR created was there at "begin", but is still
# the install's to remove once empty: installing twice, then uninstalling, leaves the prefix as it
# was. Files are only the last install's.
if(EXISTS "${record}")
  include("${record}")
  if(RECORD_DESTDIR STREQUAL "$ENV{DESTDIR}")
    foreach(dir IN LISTS RECORD_DIRS)
      if(IS_DIRECTORY "${dir}")
        list(APPEND created "${dir}")
      endif()
    endforeach()
  endif()
endif()
list(REMOVE_DUPLICATES created)
# Deepest first, so that a parent is only tried once its children are gone.
list(SORT created ORDER DESCENDING)
file(WRITE "${record}" "set(RECORD_DESTDIR [==[$ENV{DESTDIR}]==])\nset(RECORD_FILES [==[${files}]==])\nset(RECORD_DIRS [==[${created}]==])\n")
