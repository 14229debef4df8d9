# Where `make install` puts the systemd unit and the sysusers.d file: below the install prefix,
# where systemd looks for them (pkg-config's systemdsystemunitdir and sysusersdir when they lie
# under the prefix). Worked out again on every configure, so that the folders follow a new
# prefix; CORVEL_SYSTEMD_UNIT_DIR and CORVEL_SYSUSERS_DIR, when set, override them.
set(CORVEL_SYSTEMD_UNIT_DIR "" CACHE PATH "Where make install puts corvel-server.service (empty: below the prefix)")
set(CORVEL_SYSUSERS_DIR "" CACHE PATH "Where make install puts the sysusers.d file (empty: below the prefix)")

function(corvel_systemd_dir variable fallback result)
  set(dir "${CMAKE_INSTALL_PREFIX}/${fallback}")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
                            --define-variable=rootprefix=${CMAKE_INSTALL_PREFIX} --variable=${variable} systemd
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    string(FIND "${found}" "${CMAKE_INSTALL_PREFIX}/" at)
    if(NOT failed AND at EQUAL 0)
      set(dir "${found}")
    endif()
  endif()
  set(${result} "${dir}" PARENT_SCOPE)
endfunction()

if(CORVEL_SYSTEMD_UNIT_DIR STREQUAL "")
  corvel_systemd_dir(systemdsystemunitdir lib/systemd/system corvel_unit_dir)
else()
  set(corvel_unit_dir "${CORVEL_SYSTEMD_UNIT_DIR}")
endif()
if(CORVEL_SYSUSERS_DIR STREQUAL "")
  corvel_systemd_dir(sysusersdir lib/sysusers.d corvel_sysusers_dir)
else()
  set(corvel_sysusers_dir "${CORVEL_SYSUSERS_DIR}")
endif()
