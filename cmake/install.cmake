# What `cmake --install` (and `make install`, with PREFIX and DESTDIR) lays out
# under the prefix:
#
#   sbin/ostreld                                 the daemon
#   lib/systemd/system/ostreld.service           its unit (OSTREL_SYSTEMD_UNIT_DIR)
#   lib/tmpfiles.d/ostreld.conf                  the folder the unit needs at start
#                                                (OSTREL_TMPFILES_DIR)
#   bin/Ostrel, bin/OstrelTray                   the desktop application, when built
#   share/ostrel/ui.dat                          its page
#   share/ostrel/<rdns>.ostrel.agent.desktop     the tray's autostart entry
#   share/applications/ostrel.desktop            the menu entry
#   share/icons/hicolor/scalable/apps/ostrel.svg the icon ("ostrel")
#   share/icons/hicolor/<N>x<N>/apps/ostrel.png  the same drawn at each size
#                                                (the window's own icon)
#
# Both programs find their share/ostrel as ../share/ostrel beside their bin
# folder, so the layout is the build tree's (<build>/app) under any prefix.

include(GNUInstallDirs)

# The programs are installed stripped (the daemon is about a tenth of its
# build's size): their symbols stay in the build tree for a debugger.
# -DOSTREL_INSTALL_STRIP=OFF installs them as built.
option(OSTREL_INSTALL_STRIP "strip the installed programs" ON)
if(OSTREL_INSTALL_STRIP)
    install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

# systemd reads units from /usr/local/lib/systemd/system and
# /usr/lib/systemd/system, so under the prefix the default prefixes (/usr/local,
# /usr) need nothing outside it; another prefix can name an absolute folder.
set(OSTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "folder of the daemon's systemd unit (relative: under the prefix)")
# systemd-tmpfiles reads /usr/local/lib/tmpfiles.d and /usr/lib/tmpfiles.d.
set(OSTREL_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "folder of the daemon's tmpfiles.d entry (relative: under the prefix)")

if(TARGET ostreld)
    install(TARGETS ostreld RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
    # The unit's ExecStart names the installed daemon: the prefix is the one
    # of the install step (`cmake --install --prefix` may differ from the
    # configured one), so the unit is written then.
    set(unit_out ${CMAKE_BINARY_DIR}/install/ostreld.service)
    install(CODE "
        set(OSTRELD_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/ostreld\")
        configure_file(\"${CMAKE_SOURCE_DIR}/linux/ostreld/ostreld.service.in\" \"${unit_out}\" @ONLY)")
    install(FILES ${unit_out} DESTINATION ${OSTREL_SYSTEMD_UNIT_DIR})
    # The unit's file system is read-only but for named folders, which must
    # be there when it starts: the control socket's folder is made at boot by
    # this entry, and here on this machine (not into a staging folder).
    install(FILES ${CMAKE_SOURCE_DIR}/linux/ostreld/ostreld.tmpfiles DESTINATION ${OSTREL_TMPFILES_DIR}
            RENAME ostreld.conf)
    install(CODE "
        if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
            execute_process(COMMAND systemd-tmpfiles --create \"${CMAKE_SOURCE_DIR}/linux/ostreld/ostreld.tmpfiles\"
                            RESULT_VARIABLE failed)
            if(failed)
                message(WARNING \"systemd-tmpfiles --create failed: make /kqz (0755) before starting ostreld\")
            endif()
        endif()")
    # The operator group: its members (and root) drive the daemon through its
    # control socket, every other user gets the status alone. Made on this
    # machine only: an install into a staging folder (DESTDIR) leaves the
    # group to whatever installs the staged files.
    install(CODE "
        if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
            message(STATUS \"DESTDIR set: the group ostrel is not made here (groupadd -r ostrel on the target)\")
        else()
            execute_process(COMMAND getent group ostrel RESULT_VARIABLE missing OUTPUT_QUIET)
            if(missing)
                execute_process(COMMAND groupadd -r ostrel RESULT_VARIABLE failed)
                if(failed)
                    message(WARNING \"groupadd -r ostrel failed: only root can drive ostreld until the group exists\")
                else()
                    message(STATUS \"Made the group ostrel: add the desktop user with usermod -aG ostrel USER\")
                endif()
            endif()
        endif()")
endif()

if(TARGET Ostrel)
    install(TARGETS Ostrel OstrelTray RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ostrel_ui_dat)
    set(app_share ${CMAKE_BINARY_DIR}/app/share)
    install(FILES ${app_share}/ostrel/ui.dat ${app_share}/ostrel/example.ostrel.ostrel.agent.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel)
    install(FILES ${app_share}/applications/ostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${app_share}/icons/hicolor/scalable/apps/ostrel.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    foreach(size ${OSTREL_ICON_SIZES})
        install(FILES ${app_share}/icons/hicolor/${size}x${size}/apps/ostrel.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
endif()
