# Read by cpack once for each generator. The archive holds the distribution
# folder alone; the .deb installs that folder under /opt/orlenta, with the
# launcher entry and the icon. A demo distribution (cpack -D
# ORLENTA_PACKAGE_DEMO=ON) says so in its file names and description.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_ORLENTA_DEB_FOLDER})
else()
  set(CPACK_COMPONENTS_ALL distribution)
endif()

if(ORLENTA_PACKAGE_DEMO)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-demo)
  string(REPLACE ".deb" "-demo.deb" CPACK_DEBIAN_FILE_NAME ${CPACK_DEBIAN_FILE_NAME})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (DEMO)")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Demo distribution: its store holds labelled demo tiles and its data key was generated for it alone. Not for service.")
endif()
