# Run by CPack on the staged files before it packs them. Debian keeps
# manual pages compressed (gzip -9n: no name or time stamp, so the same page
# gives the same bytes) and a package's licence in
# /usr/share/doc/<package>/copyright (and under no other name there).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB pages "${root}/${CPACK_PAIRMEND_MAN1DIR}/*.1")
if(NOT pages)
  message(FATAL_ERROR "no manual page staged in ${root}/${CPACK_PAIRMEND_MAN1DIR}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(RENAME "${root}/${CPACK_PAIRMEND_DOCDIR}/LICENSE" "${root}/${CPACK_PAIRMEND_DOCDIR}/copyright")
