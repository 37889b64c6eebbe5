# What `cmake --install` puts where (besides the programs and the control scripts,
# installed by app/ and cli/), the manual pages, and the Debian package.
#
#   bin/                                 orvisk, orvisk-batch, orvisk-info, orvisk-make-sample
#   share/orvisk/                        the control scripts of the interactive program
#   share/orvisk/sample/                 the bundled sample image and templates
#   share/doc/orvisk/                    README.md, LICENSE, docs/
#   share/man/man1/                      one page per program, made from its --help
#   share/applications/, share/icons/    desktop entry and icon of the interactive program

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sample/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvisk/sample)

if(TARGET orvisk)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvisk.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvisk.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# ---- Manual pages: help2man runs each program with --help and --version ---------------------
if(ORVISK_MANPAGES)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(WARNING "help2man not found: no manual pages (tools/install-deps.sh --build)")
  endif()
endif()
if(ORVISK_MANPAGES AND HELP2MAN)
  set(orvisk_man_names
    "orvisk=finds, measures and classifies objects in scanning probe microscope images"
    "orvisk-batch=the analysis of orvisk without windows, from the command line"
    "orvisk-info=tells what is in scanning probe microscope height files"
    "orvisk-make-sample=makes a synthetic AFM height image and matching templates")
  set(orvisk_man_pages)
  foreach(entry ${orvisk_man_names})
    string(FIND "${entry}" "=" equals)
    string(SUBSTRING "${entry}" 0 ${equals} program)
    math(EXPR equals "${equals} + 1")
    string(SUBSTRING "${entry}" ${equals} -1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 --source=Orvisk "--name=${summary}"
              --include=${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
      COMMENT "Manual page ${program}.1"
      VERBATIM)
    list(APPEND orvisk_man_pages ${page}.gz)
  endforeach()
  add_custom_target(orvisk_man_pages ALL DEPENDS ${orvisk_man_pages})
  install(FILES ${orvisk_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- Debian package (tools/package.sh) -----------------------------------------------------
# Runtime dependencies come from dpkg-shlibdeps over the installed programs, so the
# package asks for the shared libraries they link and nothing of the build or tests.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvisk)
set(CPACK_PACKAGE_VENDOR "the Orvisk authors")
set(CPACK_PACKAGE_CONTACT "the Orvisk authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "finds, measures and classifies objects in scanning probe microscope images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orvisk reads the height files of many AFM/STM instruments (Bruker Nanoscope,
Gwyddion, Igor, JPK, Nanonis, Park, WSxM and more), removes scan-line offsets,
levels the image (through three substrate points, or automatically around the
objects), filters, thresholds and labels the objects, measures their shape,
heights and volumes with a per-image summary and roughness, and classifies
every object against template images over rotations and offsets, writing CSV
tables, pictures and a run record. It comes as an interactive program (Tk
control window, OpenGL image windows), orvisk-batch for the same analysis
from the command line over folders and archives on all cores or a Slurm
cluster, and orvisk-info.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
