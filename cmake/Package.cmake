# Installation: the program, its data, its desktop files and its udev rule (`cmake --install`). The
# Debian package is built from debian/ (dpkg-buildpackage), which installs from this tree.
include(GNUInstallDirs)

set(UPGRADE_APP_ID com.veltaro.FirmwareUpgrade)
set(UPGRADE_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(pkg "${PROJECT_BINARY_DIR}/packaging")

# The rules directory of the system's udev (Debian 12: /lib/udev/rules.d); udev.pc names it where udev
# is installed.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_get_variable(UDEV_PC_DIR udev udevdir)
endif()
if(NOT UDEV_PC_DIR)
    set(UDEV_PC_DIR /lib/udev)
endif()
set(UDEV_RULES_DIR "${UDEV_PC_DIR}/rules.d" CACHE PATH "Where the udev rule is installed")

# Generated at build time: the icon (drawn by our tool) and the manual page.
add_custom_command(OUTPUT "${pkg}/${UPGRADE_APP_ID}.png" "${pkg}/${UPGRADE_APP_ID}.svg"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg}"
    COMMAND draw_icon "${pkg}/${UPGRADE_APP_ID}.png" "${pkg}/${UPGRADE_APP_ID}.svg"
    DEPENDS draw_icon VERBATIM)
configure_file("${UPGRADE_PACKAGING_DIR}/veltaro-upgrade.1.in" "${pkg}/veltaro-upgrade.1" @ONLY)
add_custom_target(packaging_files ALL DEPENDS "${pkg}/${UPGRADE_APP_ID}.png" "${pkg}/${UPGRADE_APP_ID}.svg")

set(datadir "${CMAKE_INSTALL_DATADIR}")
install(TARGETS veltaro-upgrade RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(PROGRAMS "${PROJECT_SOURCE_DIR}/simulator/dfu-util_simulator.sh" DESTINATION "${datadir}/veltaro-upgrade")
install(FILES "${UPGRADE_PACKAGING_DIR}/${UPGRADE_APP_ID}.desktop" DESTINATION "${datadir}/applications")
install(FILES "${UPGRADE_PACKAGING_DIR}/${UPGRADE_APP_ID}.metainfo.xml" DESTINATION "${datadir}/metainfo")
install(FILES "${pkg}/${UPGRADE_APP_ID}.png" DESTINATION "${datadir}/icons/hicolor/128x128/apps")
install(FILES "${pkg}/${UPGRADE_APP_ID}.svg" DESTINATION "${datadir}/icons/hicolor/scalable/apps")
install(FILES "${UPGRADE_PACKAGING_DIR}/70-veltaro-upgrade.rules" DESTINATION "${UDEV_RULES_DIR}")
install(FILES "${pkg}/veltaro-upgrade.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
