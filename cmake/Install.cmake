# What `make install` puts where the system looks for each, and `make deb` packs.
include(GNUInstallDirs)
install(TARGETS ImgMerge LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(component Scribe Steward Kiln)
  if(TARGET ${component})
    install(TARGETS ${component} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
if(TARGET imgmerge)
  install(TARGETS imgmerge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY include/imgmerge DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES res/language.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/imgmerge)
configure_file(cmake/imgmerge.pc.in ${CMAKE_BINARY_DIR}/imgmerge.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/imgmerge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page and the bash completion are made in the build tree from the
# program's own help and option table (so `man -l build/share/man/man1/imgmerge.1`
# works before an install), then installed beside the system's own.
set(IMGMERGE_SHARE ${CMAKE_BINARY_DIR}/share)
find_program(HELP2MAN help2man)
if(TARGET imgmerge)
  add_custom_command(OUTPUT ${IMGMERGE_SHARE}/bash-completion/completions/imgmerge
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMGMERGE_SHARE}/bash-completion/completions
    COMMAND ${CMAKE_COMMAND} -E env IMGMERGE_LOG= $<TARGET_FILE:imgmerge> completion bash
            > ${IMGMERGE_SHARE}/bash-completion/completions/imgmerge
    DEPENDS imgmerge
    COMMENT "bash completion of imgmerge")
  add_custom_target(imgmerge_completion ALL DEPENDS ${IMGMERGE_SHARE}/bash-completion/completions/imgmerge)
  install(FILES ${IMGMERGE_SHARE}/bash-completion/completions/imgmerge
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(TARGET imgmerge AND HELP2MAN)
  add_custom_command(OUTPUT ${IMGMERGE_SHARE}/man/man1/imgmerge.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMGMERGE_SHARE}/man/man1
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh $<TARGET_FILE:imgmerge> ${IMGMERGE_SHARE}/man/man1/imgmerge.1
    DEPENDS imgmerge ${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh
    COMMENT "manual page imgmerge.1")
  add_custom_target(imgmerge_manpage ALL DEPENDS ${IMGMERGE_SHARE}/man/man1/imgmerge.1)
  install(FILES ${IMGMERGE_SHARE}/man/man1/imgmerge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The nightly backup as a systemd timer: one instance per set, configured in
# /etc/imgmerge/NAME.conf.  Units go where systemd looks for a package's units.
set(IMGMERGE_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "where the systemd units are installed")
# The units name the program where this install puts it, which a package's
# prefix (/usr) decides only when it is installed: they are filled in then.
foreach(unit imgmerge-backup@.service imgmerge-backup@.timer)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/contrib/systemd/${unit}.in\" text)
    string(REPLACE \"@IMGMERGE_BIN@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" text \"\${text}\")
    file(WRITE \"${IMGMERGE_SHARE}/systemd/${unit}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${IMGMERGE_SYSTEMD_UNITDIR}\" TYPE FILE
         FILES \"${IMGMERGE_SHARE}/systemd/${unit}\")")
endforeach()
install(FILES contrib/systemd/example.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/imgmerge/examples)

# `make uninstall`: removes exactly the files the last install wrote, then the
# folders of ours that it leaves empty.
configure_file(cmake/Uninstall.cmake.in ${CMAKE_BINARY_DIR}/Uninstall.cmake @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/Uninstall.cmake)

# `make deb`: one Debian package holding what the install holds, its
# dependencies read off the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imgmerge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ImgMerge developers <imgmerge@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "block-level disk backup chains: back up, list, verify, merge, restore")
set(CPACK_PACKAGE_DESCRIPTION "imgmerge backs raw volume images up into image sets of versions (full, incremental and differential), lists, verifies and restores them, merges ranges of versions into one and rolls an interrupted merge back from its journal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/imgmerge")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
