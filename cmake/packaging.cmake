# What a distribution holds beyond the two executables (the program's icon,
# also compiled into the window; its launcher entry; the example settings)
# and how scripts/package turns it into an archive and a .deb with CPack.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(NOT TARGET orlenta)
  return()
endif()

# The window shows the same icon the launcher entry names.
set(icon_source ${PROJECT_BINARY_DIR}/icon_svg.cpp)
set(embed_text ${PROJECT_SOURCE_DIR}/src/shell/embed_text.cmake)
add_custom_command(
  OUTPUT ${icon_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${packaging_dir}/orlenta.svg -DOUTPUT=${icon_source}
          -DFUNCTION=IconSvg -P ${embed_text}
  DEPENDS ${packaging_dir}/orlenta.svg ${embed_text}
  COMMENT "Embedding the icon"
  VERBATIM)
add_library(orlenta_icon STATIC ${icon_source})
target_link_libraries(orlenta PRIVATE orlenta_icon)

# scripts/package checks a cloudflared handed in with this before shipping it.
add_executable(orlenta_verify_cloudflared ${packaging_dir}/verify_cloudflared.cpp)
target_link_libraries(orlenta_verify_cloudflared PRIVATE orlenta_tunnel)

# The distribution folder. scripts/package stages what differs between
# distributions (deploy.yaml, data/maps.dat, bin/linux/cloudflared) in
# package-input/ of the build folder before it runs cpack.
install(TARGETS orlenta orlenta-store RUNTIME DESTINATION . COMPONENT distribution)
install(FILES ${packaging_dir}/deploy.yaml.example DESTINATION . COMPONENT distribution)
install(DIRECTORY DESTINATION data COMPONENT distribution)
install(DIRECTORY DESTINATION bin/linux COMPONENT distribution)
install(DIRECTORY ${PROJECT_BINARY_DIR}/package-input/ DESTINATION . USE_SOURCE_PERMISSIONS
  OPTIONAL COMPONENT distribution)
# The settings: beside the program in the archive; in /etc/orlenta, a
# conffile readable by the group orlenta (set by postinst), in the .deb.
set(staged_settings ${PROJECT_BINARY_DIR}/package-settings/deploy.yaml)
install(FILES ${staged_settings} DESTINATION . PERMISSIONS OWNER_READ OWNER_WRITE
  OPTIONAL COMPONENT archive_settings)
install(FILES ${staged_settings} DESTINATION /etc/orlenta
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ OPTIONAL COMPONENT system)
install(FILES ${packaging_dir}/serve.env DESTINATION /etc/orlenta COMPONENT system)
install(FILES ${packaging_dir}/orlenta-serve.service DESTINATION /lib/systemd/system
  COMPONENT system)
install(FILES ${packaging_dir}/copyright ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION /usr/share/doc/orlenta COMPONENT system)
# Both programs on the PATH, as links into the package's folder.
set(path_links ${PROJECT_BINARY_DIR}/package-links)
foreach(program orlenta orlenta-store)
  file(MAKE_DIRECTORY ${path_links})
  file(CREATE_LINK /opt/orlenta/${program} ${path_links}/${program} SYMBOLIC)
  install(FILES ${path_links}/${program} DESTINATION /usr/bin COMPONENT system)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${packaging_dir}/deb/conffiles;${packaging_dir}/deb/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The launcher entry and its icon, installed system-wide by the .deb only.
install(FILES ${packaging_dir}/orlenta.desktop DESTINATION /usr/share/applications
  COMPONENT launcher)
install(FILES ${packaging_dir}/orlenta.svg DESTINATION /usr/share/icons/hicolor/scalable/apps
  COMPONENT launcher)
# Packaging installs only what a distribution holds, not every test and bench.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Architecture names as the program uses them (cloudflared's assets) and as
# Debian does.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" cpu)
if(cpu MATCHES "^(x86_64|amd64)$")
  set(arch amd64)
  set(deb_arch amd64)
elseif(cpu MATCHES "^(aarch64|arm64)$")
  set(arch arm64)
  set(deb_arch arm64)
elseif(cpu MATCHES "^i[3-6]86$")
  set(arch 386)
  set(deb_arch i386)
else()
  set(arch ${cpu})
  set(deb_arch ${cpu})
endif()

set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME orlenta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varkon Map Tile Server: serves map tiles from an enciphered store and publishes them through a tunnel")
set(CPACK_PACKAGE_CONTACT "Orlenta maintainers <orlenta@example.com>")
set(CPACK_PACKAGE_FILE_NAME orlenta-${PROJECT_VERSION}-linux-${arch})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME orlenta_${PROJECT_VERSION}_${deb_arch}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so not found among the linked libraries: the SVG
# reader for the window's icon and Mesa's drivers for the web view.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common, libgl1-mesa-dri, passwd")
# Read by cpack for each generator (cmake/package_generators.cmake); only
# CPACK_ variables reach it.
set(CPACK_ORLENTA_DEB_FOLDER /opt/orlenta)
set(CPACK_ORLENTA_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_generators.cmake)
include(CPack)
