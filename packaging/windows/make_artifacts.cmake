# The Windows release, from the built pairmend.exe (cmake -P, run by the
# windows-artifacts target): in OUT,
#   pairmend-VERSION-win64.zip        the stripped pairmend.exe,
#                                     pairmend-apply.exe and
#                                     pairmend-check.exe, README, LICENSE and
#                                     the Windows note, in one folder;
#   pairmend-VERSION-win64-setup.exe  the NSIS installer for 64-bit Windows;
#   winget/ and scoop/                the package manifests, with the
#                                     artifacts' SHA-256.
# Takes VERSION, VERSION4, EXE, APPLY_EXE, CHECK_EXE, STRIP, MAKENSIS, SOURCE, OUT, RELEASE_URL.
cmake_minimum_required(VERSION 3.25)

if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis not found: install Debian's nsis package")
endif()

set(name pairmend-${VERSION}-win64)
set(stage ${OUT}/${name})
set(zip ${name}.zip)
set(setup ${name}-setup.exe)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage})

execute_process(COMMAND ${STRIP} -o ${stage}/pairmend.exe ${EXE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${STRIP} -o ${stage}/pairmend-apply.exe ${APPLY_EXE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${STRIP} -o ${stage}/pairmend-check.exe ${CHECK_EXE} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${SOURCE}/README.md ${stage}/README.txt)
file(COPY_FILE ${SOURCE}/LICENSE ${stage}/LICENSE.txt)
configure_file(${SOURCE}/packaging/windows/WINDOWS.txt.in ${stage}/WINDOWS.txt @ONLY)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${name}
                WORKING_DIRECTORY ${OUT} COMMAND_ERROR_IS_FATAL ANY)

set(STAGE ${stage})
set(SETUP ${OUT}/${setup})
configure_file(${SOURCE}/packaging/windows/pairmend.nsi.in ${OUT}/pairmend.nsi @ONLY)
execute_process(COMMAND ${MAKENSIS} -V2 ${OUT}/pairmend.nsi COMMAND_ERROR_IS_FATAL ANY)

file(SHA256 ${OUT}/${zip} ZIP_SHA256)
file(SHA256 ${OUT}/${setup} SETUP_SHA256)
string(TOUPPER ${ZIP_SHA256} ZIP_SHA256_UPPER)
string(TOUPPER ${SETUP_SHA256} SETUP_SHA256_UPPER)
set(ZIP_URL ${RELEASE_URL}/${zip})
set(SETUP_URL ${RELEASE_URL}/${setup})
set(NAME ${name})
foreach(manifest
        winget/pairmend.pairmend.yaml
        winget/pairmend.pairmend.installer.yaml
        winget/pairmend.pairmend.locale.en-US.yaml
        scoop/pairmend.json)
  configure_file(${SOURCE}/packaging/windows/${manifest}.in ${OUT}/${manifest} @ONLY)
endforeach()
file(REMOVE ${OUT}/pairmend.nsi)
message(STATUS "Windows release in ${OUT}: ${zip} (SHA-256 ${ZIP_SHA256}), ${setup} (SHA-256 ${SETUP_SHA256})")
