# Where the installed files go, for the install rules (packaging/) and the checks of them
# (tests/packaging/). GNUInstallDirs makes the configuration directory /etc when the prefix is
# /usr, as ./run package configures it.
include(GNUInstallDirs)

set(RFID_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
set(RFID_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(RFID_MAN1_DIR "${CMAKE_INSTALL_FULL_MANDIR}/man1")
set(RFID_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rfid-agent")
# Each package's copyright, changelog and examples: /usr/share/doc/<package>.
set(RFID_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc")
set(RFID_AGENT_EXAMPLES_DIR "${RFID_DOC_DIR}/rfid-agent/examples")
set(RFID_SIMULATORS_EXAMPLES_DIR "${RFID_DOC_DIR}/rfid-agent-simulators/examples")
set(RFID_LINTIAN_OVERRIDES_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/lintian/overrides")
