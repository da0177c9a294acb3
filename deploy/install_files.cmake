# Install step, run with the prefix chosen at install time: the systemd
# unit with the installed binary's path, and, for a system prefix (/usr or
# /usr/local), the example configuration and permissions files under
# /etc/data-manager unless they are there already (an operator's files are
# never overwritten). DM_DEPLOY_DIR, DM_PERMISSIONS and DM_UNIT_DIR are set
# by the install rule before this runs.
set(root "$ENV{DESTDIR}")
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(DM_INSTALLED_BINARY "${prefix}/bin/data_manager")
configure_file("${DM_DEPLOY_DIR}/data-manager.service.in"
               "${root}${prefix}/${DM_UNIT_DIR}/data-manager.service" @ONLY)
message(STATUS "Installing: ${root}${prefix}/${DM_UNIT_DIR}/data-manager.service")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  foreach(pair "${DM_DEPLOY_DIR}/config.example.yaml|config.yaml"
               "${DM_PERMISSIONS}|configs/schema/permissions.yaml")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    set(dest "${root}/etc/data-manager/${to}")
    if(EXISTS "${dest}")
      message(STATUS "Keeping: ${dest}")
    else()
      get_filename_component(dir "${dest}" DIRECTORY)
      file(MAKE_DIRECTORY "${dir}")
      file(COPY_FILE "${from}" "${dest}")
      message(STATUS "Installing: ${dest}")
    endif()
  endforeach()
endif()
