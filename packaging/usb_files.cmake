# Writes the files that follow the built-in USB receivers' ids (cmake -P): the udev rule and the
# AppStream metadata, whose modalias list lets software centres offer the package for them.
#   -DIDS="1234:abcd ..." -DRULE_TEMPLATE=... -DRULE=... [-DMETAINFO_TEMPLATE=... -DMETAINFO=...
#    -DAPP_ID=... -DMAINTAINER_ADDRESS=...]
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/usb_ids.cmake)
quillon_parse_usb_ids("${IDS}" ids)

set(QUILLON_UDEV_MATCHES "")
set(QUILLON_UDEV_ID_LIST "")
set(QUILLON_MODALIASES "")
foreach(id IN LISTS ids)
  string(REGEX MATCH "^(....):(....)$" _ "${id}")
  set(vendor ${CMAKE_MATCH_1})
  set(product ${CMAKE_MATCH_2})
  string(APPEND QUILLON_UDEV_MATCHES
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${vendor}\", "
    "ATTR{idProduct}==\"${product}\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n"
    "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"${vendor}\", ATTRS{idProduct}==\"${product}\", "
    "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n")
  string(APPEND QUILLON_UDEV_ID_LIST " ${id}")
  # Modaliases spell the hexadecimal digits in upper case.
  string(TOUPPER "${vendor}" vendor)
  string(TOUPPER "${product}" product)
  string(APPEND QUILLON_MODALIASES "\n    <modalias>usb:v${vendor}p${product}d*</modalias>")
endforeach()
if(QUILLON_UDEV_ID_LIST STREQUAL "")
  set(QUILLON_UDEV_ID_LIST " none")
endif()

configure_file("${RULE_TEMPLATE}" "${RULE}" @ONLY)
if(DEFINED METAINFO)
  set(QUILLON_APP_ID "${APP_ID}")
  set(QUILLON_PACKAGE_MAINTAINER_ADDRESS "${MAINTAINER_ADDRESS}")
  configure_file("${METAINFO_TEMPLATE}" "${METAINFO}" @ONLY)
endif()
