# Install rules and Debian packages (CPack DEB).
#
# Two packages per architecture:
#   positioning-gateway        the service: gateway binary, systemd unit, example
#                              environment file (a conffile), the service user
#                              (sysusers.d), maintainer scripts
#   positioning-gateway-tools  the device simulator and the demo remote device,
#                              for bench setups and checks in the field; a board
#                              in production needs neither, so they stay out of
#                              the service package and its dependencies
#
#   cmake --build BUILD && (cd BUILD && cpack -G DEB)
#
# Rules are added only for the executables that exist, so this file configures
# with any subset of the project.

set(GATEWAY_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Directory of the systemd system unit")
set(GATEWAY_DEFAULTS_DIR "/etc/default" CACHE PATH "Directory of the service's environment file")

# The executables go to <prefix>/bin. The unit names the installed binary, so it
# is written at install time from the prefix actually used (cmake --install
# --prefix, or /usr inside the package).
if(TARGET positioning-gateway)
  install(TARGETS positioning-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
endif()
set(_gw_tools "")
foreach(tool positioning-device-sim positioning-remote-device)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    list(APPEND _gw_tools ${tool})
  endif()
endforeach()

set(_gw_unit_template ${CMAKE_CURRENT_SOURCE_DIR}/packaging/positioning-gateway.service.in)
set(_gw_unit_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/positioning-gateway.service)
install(CODE "
  set(GATEWAY_UNIT_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/positioning-gateway\")
  configure_file(\"${_gw_unit_template}\" \"${_gw_unit_out}\" @ONLY)
" COMPONENT gateway)
install(FILES ${_gw_unit_out} DESTINATION ${GATEWAY_SYSTEMD_UNIT_DIR} COMPONENT gateway)
# Root-only: the environment file may hold the broker password.
install(FILES packaging/positioning-gateway.default
  DESTINATION ${GATEWAY_DEFAULTS_DIR} RENAME positioning-gateway
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT gateway)
# The service user and group; postinst creates them with systemd-sysusers.
install(FILES packaging/positioning-gateway.sysusers
  DESTINATION lib/sysusers.d RENAME positioning-gateway.conf COMPONENT gateway)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/positioning-gateway COMPONENT gateway)

# Who answers for the packages (their Maintainer field and changelog).
set(GATEWAY_PACKAGE_MAINTAINER "Positioning gateway maintainers <maintainers@positioning-gateway.example>"
  CACHE STRING "Maintainer of the Debian packages: Name <mail address>")

# What Debian asks of every package's documentation directory: the
# machine-readable copyright file and the changelog (one entry, this
# version, dated SOURCE_DATE_EPOCH or else the last commit, so that a build
# of one commit always writes the same file), both compressed as Debian's
# tools compress them. The man pages likewise, compressed in the build tree.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_gw_date_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CMAKE_CURRENT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE _gw_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _gw_date_epoch MATCHES "^[0-9]+$")
  set(_gw_date_epoch 0)
endif()
execute_process(COMMAND date -u -R -d @${_gw_date_epoch}
  OUTPUT_VARIABLE GATEWAY_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(GATEWAY_VERSION ${PROJECT_VERSION})
set(_gw_doc ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc)
configure_file(packaging/changelog.in ${_gw_doc}/changelog @ONLY)
set(_gw_gzipped ${_gw_doc}/changelog.gz)
foreach(page positioning-gateway positioning-device-sim positioning-remote-device)
  configure_file(packaging/man/${page}.1 ${_gw_doc}/${page}.1 COPYONLY)
  list(APPEND _gw_gzipped ${_gw_doc}/${page}.1.gz)
endforeach()
foreach(gz ${_gw_gzipped})
  string(REGEX REPLACE "[.]gz$" "" plain ${gz})
  execute_process(COMMAND gzip -9nf ${plain} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(_gw_doc_components gateway)
if(_gw_tools)
  list(APPEND _gw_doc_components tools)
endif()
foreach(component ${_gw_doc_components})
  set(package positioning-gateway)
  if(component STREQUAL tools)
    set(package positioning-gateway-tools)
  endif()
  install(FILES packaging/copyright ${_gw_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
if(TARGET positioning-gateway)
  install(FILES ${_gw_doc}/positioning-gateway.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway)
endif()
foreach(tool ${_gw_tools})
  install(FILES ${_gw_doc}/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME positioning-gateway COMPONENT gateway)

# ---- Debian packages -------------------------------------------------------

# Debian architecture of the target, also when cross-building (CPack would
# otherwise ask dpkg on the build machine and name an arm64 package amd64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_gw_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_gw_deb_arch amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _gw_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME positioning-gateway)
set(CPACK_PACKAGE_VENDOR "Positioning gateway maintainers")
set(CPACK_PACKAGE_CONTACT "${GATEWAY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has its own summary line (the first line of its description);
# a project-wide summary other than CPack's default would be put in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# Absolute destinations (/lib/systemd/system, /etc/default) and the unit's
# install-time prefix both need installation with DESTDIR into the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway)
if(_gw_tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_gw_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE positioning-gateway)
# Depends from the shared libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME positioning-gateway)
# systemd-sysusers makes the service user in postinst; deb-systemd-helper
# and deb-systemd-invoke enable, start and stop the unit.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "mosquitto, positioning-gateway-tools")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
  "Positioning gateway service\nDrives a positioning device on a serial line (Modbus RTU) and answers\nMQTT bind commands and position requests with JSON position reports.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME positioning-gateway-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Positioning gateway bench tools\nA positioning device simulator on a pseudo-terminal and a demo remote\ndevice, for trying out and checking a gateway without the hardware.")

include(CPack)

# ---- Package check ---------------------------------------------------------

if(BUILD_TESTING)
  # Builds the packages into a temporary directory and checks their contents,
  # the maintainer scripts, and the installed gateway against a private broker
  # and the simulator. Under a cross build the installed programs run through
  # the emulator.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _gw_emulator)
  set(_gw_programs ${_gw_tools})
  if(TARGET positioning-gateway)
    list(APPEND _gw_programs positioning-gateway)
  endif()
  # Sanitizer builds are not hardened (the sanitizers replace the checked
  # functions): their packages skip hardening-check.
  if(GATEWAY_HARDENING AND GATEWAY_SANITIZE STREQUAL "")
    set(_gw_hardened 1)
  else()
    set(_gw_hardened 0)
  endif()
  add_test(NAME packaging_check
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging_test.sh ${CMAKE_BINARY_DIR} ${_gw_deb_arch} ${_gw_programs})
  # Both package tests run cpack on this build tree: one at a time.
  set_tests_properties(packaging_check PROPERTIES
    ENVIRONMENT "GW_TEST_EMULATOR=${_gw_emulator};GW_TEST_HARDENED=${_gw_hardened}"
    LABELS packaging
    RESOURCE_LOCK cpack
    TIMEOUT 600)

  # The packages installed in a Debian 12 booted under systemd-nspawn, the
  # unit checked under a real systemd. Only for a native build without
  # sanitizers: the guest runs the packaged programs as they are, and has no
  # sanitizer run-time libraries. Exits 77 where no container can boot here.
  if(TARGET positioning-gateway AND TARGET positioning-device-sim AND NOT CMAKE_CROSSCOMPILING
     AND GATEWAY_SANITIZE STREQUAL "")
    add_test(NAME booted_systemd
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/booted_test.sh ${CMAKE_BINARY_DIR} ${_gw_deb_arch})
    set_tests_properties(booted_systemd PROPERTIES
      LABELS booted
      RESOURCE_LOCK cpack
      SKIP_RETURN_CODE 77
      TIMEOUT 900)
  endif()

  # The demo run as a newcomer runs it, ended with Ctrl-C, on its own and
  # piped into tee; it runs the programs natively, so not under an emulator.
  if(TARGET positioning-gateway AND TARGET positioning-device-sim AND TARGET positioning-remote-device
     AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME demo_interrupt COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/demo_test.sh ${CMAKE_BINARY_DIR})
    add_test(NAME demo_interrupt_piped
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/demo_test.sh ${CMAKE_BINARY_DIR} --piped)
    set_tests_properties(demo_interrupt demo_interrupt_piped PROPERTIES LABELS demo TIMEOUT 300)
  endif()
endif()
