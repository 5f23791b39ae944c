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

# The manual page, built from the program's help texts where help2man is
# installed (make install installs it; other builds do without).
find_program(HELP2MAN help2man)
if(TARGET imgmerge AND HELP2MAN)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/imgmerge.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh $<TARGET_FILE:imgmerge> ${CMAKE_BINARY_DIR}/man/imgmerge.1
    DEPENDS imgmerge ${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh
    COMMENT "manual page imgmerge.1")
  add_custom_target(imgmerge_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/man/imgmerge.1)
  install(FILES ${CMAKE_BINARY_DIR}/man/imgmerge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
