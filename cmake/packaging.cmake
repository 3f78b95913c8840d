# What a distribution holds beyond the two executables: the program's icon
# (also compiled into the window), its launcher entry and the example
# settings; and how scripts/package turns them into an archive and a .deb.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# The window shows the same icon the launcher entry names.
if(TARGET orlenta)
  set(icon_source ${PROJECT_BINARY_DIR}/embedded_icon_files.cpp)
  add_custom_command(
    OUTPUT ${icon_source}
    COMMAND orlenta_embed_files ${packaging_dir}/icon ${icon_source} EmbeddedIconFiles
    DEPENDS orlenta_embed_files ${packaging_dir}/icon/orlenta.svg
    COMMENT "Embedding the icon"
    VERBATIM)
  add_library(orlenta_icon STATIC ${icon_source})
  target_link_libraries(orlenta_icon PRIVATE orlenta_shell)
  target_link_libraries(orlenta PRIVATE orlenta_icon)
endif()
