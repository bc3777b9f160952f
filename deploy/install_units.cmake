# Run by cmake --install: writes each unit with the absolute path of the
# installed binaries, from CMAKE_INSTALL_PREFIX as the install has it, and
# installs it. file(INSTALL) puts DESTDIR in front of the destination only,
# so a staged install's units name the final paths.
#
# In: UNIT_TEMPLATES (units configured but for @CHARGER_INSTALL_BINDIR@ and
# @CHARGER_INSTALL_LIBEXECDIR@), UNIT_DIR, BIN_DIR and LIBEXEC_DIR (relative
# to the prefix, or absolute), WORK_DIR.
foreach(kind BINDIR LIBEXECDIR)
  if(kind STREQUAL "BINDIR")
    set(dir "${BIN_DIR}")
  else()
    set(dir "${LIBEXEC_DIR}")
  endif()
  if(NOT IS_ABSOLUTE "${dir}")
    get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(dir "${prefix}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  # systemd would split a command line at a blank and expand % and $.
  if(NOT dir MATCHES "^[A-Za-z0-9._/+@~-]+$")
    message(FATAL_ERROR "a unit cannot name binaries in '${dir}': "
                        "install to a path of letters, digits and . _ / + @ ~ - only")
  endif()
  set(CHARGER_INSTALL_${kind} "${dir}")
endforeach()

set(unit_dir "${UNIT_DIR}")
if(NOT IS_ABSOLUTE "${unit_dir}")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
endif()
# A single charger and a rig build's chargers installed side by side would
# each have a unit for the same supply: refuse before writing any unit.
set(units "")
foreach(template IN LISTS UNIT_TEMPLATES)
  get_filename_component(unit "${template}" NAME_WLE)
  list(APPEND units "${unit}")
endforeach()
set(installed_dir "$ENV{DESTDIR}${unit_dir}")
list(FIND units "charger.service" single)
if(single GREATER -1)
  file(GLOB others "${installed_dir}/charger-*.service")
  if(others)
    list(JOIN others "\n  " listed)
    message(FATAL_ERROR "${installed_dir} holds the units of a rig build:\n  ${listed}\n"
                        "A single charger beside them would drive one of their supplies too. "
                        "Stop those chargers and remove their units and binaries first, for each rig NAME:\n"
                        "  systemctl stop charger-NAME\n"
                        "  rm ${unit_dir}/charger-NAME.service ${CHARGER_INSTALL_BINDIR}/charger-NAME\n"
                        "  systemctl daemon-reload")
  endif()
elseif(EXISTS "${installed_dir}/charger.service")
  message(FATAL_ERROR "${installed_dir}/charger.service of a single charger is installed: "
                      "beside the rigs' units it would drive one of their supplies too. "
                      "Stop it and remove its unit and binary first:\n"
                      "  systemctl stop charger\n"
                      "  rm ${unit_dir}/charger.service ${CHARGER_INSTALL_BINDIR}/charger\n"
                      "  systemctl daemon-reload")
endif()

foreach(template IN LISTS UNIT_TEMPLATES)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${WORK_DIR}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${WORK_DIR}/${unit}")
endforeach()
