# Read by cpack once for each generator. The archive holds the distribution
# folder alone, its settings beside the program; the .deb installs that folder
# under /opt/orlenta, its settings in /etc/orlenta, links in /usr/bin, the
# service unit, the documentation, the launcher entry and the icon. A demo distribution (cpack -D
# ORLENTA_PACKAGE_DEMO=ON) says so in its file names and description.
# A single package installs every component it is given, so each generator
# is given its own.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_ORLENTA_DEB_FOLDER})
  set(components distribution launcher system)
else()
  set(components distribution archive_settings)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component ${components})
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_ORLENTA_BUILD_DIR} orlenta ${component} /)
endforeach()

if(ORLENTA_PACKAGE_DEMO)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-demo)
  string(REPLACE ".deb" "-demo.deb" CPACK_DEBIAN_FILE_NAME ${CPACK_DEBIAN_FILE_NAME})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (DEMO)")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Demo distribution: its store holds labelled demo tiles and its data key was generated for it alone. Not for service.")
endif()
