# A lab's Debian package of this build (cpack -G DEB in the build
# directory), made when CHARGER_LAB names the lab. The package is
# charger-LAB, version PROJECT_VERSION-CHARGER_PACKAGE_RELEASE; its
# description lists the rigs. It installs into /usr (units in
# /lib/systemd/system, logrotate files in /etc/logrotate.d) and its
# maintainer scripts (deploy/debian) create the account and the metrics
# directory, reload systemd, and refuse a removal or an upgrade that would
# take the files of a running charger. None of them starts a charger.
#
# Included before deploy/ is added: it sets the install layout that
# deploy/CMakeLists.txt uses.

set(CHARGER_LAB "" CACHE STRING
    "The lab whose Debian package this build makes (cpack -G DEB): the package charger-LAB")
set(CHARGER_PACKAGE_RELEASE 1 CACHE STRING
    "The lab's release of its package (the Debian revision): raise it with every change of the rig list")
set(CHARGER_PACKAGE_MAINTAINER "" CACHE STRING "Who answers for the lab's package: NAME <EMAIL>")

if(CHARGER_LAB STREQUAL "")
  return()
endif()

# Debian's rules for a package name and a revision.
if(NOT CHARGER_LAB MATCHES "^[a-z0-9][a-z0-9+.-]*$")
  message(FATAL_ERROR "CHARGER_LAB '${CHARGER_LAB}' cannot name a package: lower-case letters, digits, + . - only")
endif()
if(NOT CHARGER_PACKAGE_RELEASE MATCHES "^[0-9]+$")
  message(FATAL_ERROR "CHARGER_PACKAGE_RELEASE '${CHARGER_PACKAGE_RELEASE}' is not a whole number")
endif()
if(NOT CHARGER_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<> @]+@[^<> ]+>$")
  message(FATAL_ERROR "CHARGER_PACKAGE_MAINTAINER '${CHARGER_PACKAGE_MAINTAINER}': give who answers for the package as NAME <EMAIL>")
endif()

set(CHARGER_PACKAGE "charger-${CHARGER_LAB}")
set(CHARGER_PACKAGE_VERSION "${PROJECT_VERSION}-${CHARGER_PACKAGE_RELEASE}")
set(CHARGER_METRICS_DIR /var/lib/prometheus/node-exporter)
# The package's scripts, tmpfiles.d file and units make that directory the
# chargers' and no other.
if(NOT CHARGER_METRICS_DIRECTORY STREQUAL "" AND NOT CHARGER_METRICS_DIRECTORY STREQUAL CHARGER_METRICS_DIR)
  message(FATAL_ERROR "CHARGER_METRICS_DIR '${CHARGER_METRICS_DIRECTORY}': a lab's package writes the metrics into ${CHARGER_METRICS_DIR} (or, with none, nowhere)")
endif()
get_filename_component(CHARGER_METRICS_PARENT ${CHARGER_METRICS_DIR} DIRECTORY)
get_filename_component(CHARGER_METRICS_NAME ${CHARGER_METRICS_DIR} NAME)

# The layout of a Debian system. Plain variables: they hide the cache
# entries of the same name for this build.
set(CMAKE_INSTALL_PREFIX /usr)
set(CMAKE_INSTALL_DOCDIR share/doc/${CHARGER_PACKAGE})
set(CHARGER_SYSTEMD_UNIT_DIR /lib/systemd/system)
set(CHARGER_LOGROTATE_DIR /etc/logrotate.d)
set(CHARGER_SYSUSERS_DIR lib/sysusers.d)
set(CHARGER_TMPFILES_DIR lib/tmpfiles.d)

# What the package ships that its scripts need to know, and its rig list.
set(CHARGER_UNITS "")
set(CHARGER_PROGRAMS "/usr/bin/supplyctl /usr/bin/benchsim /usr/bin/chargeplot")
set(rig_names "")
set(rig_lines "")
foreach(instance IN LISTS CHARGER_INSTANCES)
  list(APPEND CHARGER_UNITS "${instance}.service")
  string(APPEND CHARGER_PROGRAMS " /usr/bin/${instance}")
  string(REGEX REPLACE "^charger-" "" rig "${instance}")
  list(APPEND rig_names "${rig}")
  string(APPEND rig_lines "\n${instance}: pack ${CHARGER_PACK_${instance}}, supply ${CHARGER_SUPPLY_${instance}}.")
endforeach()
list(JOIN CHARGER_UNITS " " CHARGER_UNITS)
list(JOIN rig_names ", " CHARGER_RIG_NAMES)
string(REPLACE ";" " " CHARGER_INSTANCE_NAMES "${CHARGER_INSTANCES}")

set(work ${CMAKE_BINARY_DIR}/package)
file(READ ${CMAKE_SOURCE_DIR}/deploy/debian/running.sh CHARGER_RUNNING_FUNCTION)
set(CHARGER_SYSUSERS_FILE /usr/${CHARGER_SYSUSERS_DIR}/charger.conf)
set(CHARGER_TMPFILES_FILE /usr/${CHARGER_TMPFILES_DIR}/charger.conf)
set(scripts "")
foreach(script preinst prerm postinst postrm)
  configure_file(${CMAKE_SOURCE_DIR}/deploy/debian/${script}.in ${work}/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND scripts ${work}/control/${script})
endforeach()

# The logrotate files are the lab's to change: conffiles.
set(conffiles "")
foreach(instance IN LISTS CHARGER_INSTANCES)
  string(APPEND conffiles "${CHARGER_LOGROTATE_DIR}/${instance}\n")
endforeach()
file(WRITE ${work}/control/conffiles "${conffiles}")

# The changelog Debian asks of every package, dated by SOURCE_DATE_EPOCH
# when it is set.
string(TIMESTAMP CHARGER_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/deploy/debian/changelog.in ${work}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${work}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${work}/changelog.Debian.gz ${CMAKE_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CHARGER_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CHARGER_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "${CHARGER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHARGER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "battery pack chargers of the lab ${CHARGER_LAB}: ${CHARGER_RIG_NAMES}
One charger program and systemd unit per rig, started by an operator for
each charge (systemctl start charger-NAME) and never at boot, with the
tools supplyctl, benchsim and chargeplot.${rig_lines}")
# The C library's version, as dpkg-shlibdeps finds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# acl: setfacl, for the metrics directory's ACL entry.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, acl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, prometheus-node-exporter")
# One lab's package per controller: installing another replaces it (and
# its removal refuses while its chargers run).
set(CPACK_DEBIAN_PACKAGE_PROVIDES "charger-lab")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "charger-lab")
set(CPACK_DEBIAN_PACKAGE_REPLACES "charger-lab")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts} ${work}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The units name the final paths: install with DESTDIR into /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
