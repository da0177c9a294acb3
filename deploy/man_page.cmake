# Build step: the man page from its source in the tree, with the version
# filled in, compressed as Debian installs man pages.
#   cmake -DIN=<data_manager.1.in> -DOUT=<data_manager.1> -DVERSION=<x.y.z> -DGZIP=<gzip> -P man_page.cmake
set(DM_VERSION "${VERSION}")
configure_file("${IN}" "${OUT}" @ONLY)
execute_process(COMMAND "${GZIP}" -9nf "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT} failed: ${rc}")
endif()
