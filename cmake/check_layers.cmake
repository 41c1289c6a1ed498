cmake_minimum_required(VERSION 3.25)
# Fails when a source file includes a header from a layer it may not use.
#   cmake -DLAYER=<folder> -DALLOWED="<folder>;..." -DROOT=<source dir> -DSTAMP=<file>
#         -P check_layers.cmake
# The layer's own folder is always allowed. "folder/file.h" in ALLOWED allows that one header.
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(GLOB_RECURSE sources "${ROOT}/${LAYER}/*.h" "${ROOT}/${LAYER}/*.cpp" "${ROOT}/${LAYER}/*.in")
# Every folder of the project that holds code or resources: an include from any of them that the
# layer's table does not allow fails.
set(project_folders platform protocol firmware procedures ports sim schedules app views desktop cli
    resources tests bench fuzz packaging)
set(violations "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" folder "${header}")
    if(NOT folder IN_LIST project_folders OR folder STREQUAL LAYER)
      continue()
    endif()
    if(folder IN_LIST ALLOWED OR header IN_LIST ALLOWED)
      continue()
    endif()
    file(RELATIVE_PATH where "${ROOT}" "${source}")
    list(APPEND violations "  ${where} includes ${header}")
  endforeach()
endforeach()
if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "Layer ${LAYER} may use only: ${ALLOWED}\n${text}")
endif()
file(WRITE "${STAMP}" "")
