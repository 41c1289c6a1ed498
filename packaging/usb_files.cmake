# Writes the file that follows the built-in USB receivers' ids (cmake -P): the AppStream
# metadata, whose modalias list lets software centres offer the package for them. (The udev rule
# is written by quillon-udev-rule, from the port layer's text.)
#   -DIDS="1234:abcd ..." -DMETAINFO_TEMPLATE=... -DMETAINFO=... -DAPP_ID=...
#   -DMAINTAINER_ADDRESS=...
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/usb_ids.cmake)
quillon_parse_usb_ids("${IDS}" ids)

set(QUILLON_MODALIASES "")
foreach(id IN LISTS ids)
  string(REGEX MATCH "^(....):(....)$" _ "${id}")
  # Modaliases spell the hexadecimal digits in upper case.
  string(TOUPPER "${CMAKE_MATCH_1}" vendor)
  string(TOUPPER "${CMAKE_MATCH_2}" product)
  string(APPEND QUILLON_MODALIASES "\n    <modalias>usb:v${vendor}p${product}d*</modalias>")
endforeach()

set(QUILLON_APP_ID "${APP_ID}")
set(QUILLON_PACKAGE_MAINTAINER_ADDRESS "${MAINTAINER_ADDRESS}")
configure_file("${METAINFO_TEMPLATE}" "${METAINFO}" @ONLY)
