# SPDX-License-Identifier: MIT
# Installed documents and the packages that cpack makes in the build tree: a .deb on Linux (scripts/deb
# configures it with -DUSB_SERIES_INSTALL_UDEV_RULES=ON -DUSB_SERIES_DEBIAN_PACKAGE=ON), a .zip on
# Windows (scripts/windows).

# Who answers for the packages, "Name <address>": the .deb's Maintainer, its changelog and copyright.
# The default is the project's own placeholder in the reserved .invalid domain, so that no mail can
# reach a stranger; whoever distributes the packages sets their own.
set(USB_SERIES_MAINTAINER "usb_series developers <maintainers@usb-series.invalid>"
    CACHE STRING "Maintainer of the packages, as Name <address>")
set(USB_SERIES_COPYRIGHT "2026 The usb_series developers")

# usb_series(1), with this build's version and output directory (its hyphens and backslashes
# escaped for roff, so that they render as the characters typed).
set(_usb_series_man_output_dir "${USB_SERIES_OUTPUT_DIR_NORMAL}")
if(_usb_series_man_output_dir STREQUAL "" AND WIN32)
  set(_usb_series_man_output_dir "%TEMP%/usb_series/series") # found when the tool runs
elseif(_usb_series_man_output_dir STREQUAL "")
  set(_usb_series_man_output_dir "/tmp/usb_series-UID/series") # UID: whoever runs the tool
endif()
string(REPLACE "\\" "\\e" USB_SERIES_OUTPUT_DIR_ROFF "${_usb_series_man_output_dir}")
string(REPLACE "-" "\\-" USB_SERIES_OUTPUT_DIR_ROFF "${USB_SERIES_OUTPUT_DIR_ROFF}")
string(REPLACE "\"" "\\(dq" USB_SERIES_OUTPUT_DIR_ROFF "${USB_SERIES_OUTPUT_DIR_ROFF}")
configure_file(${PROJECT_SOURCE_DIR}/docs/usb_series.1.in ${PROJECT_BINARY_DIR}/usb_series.1 @ONLY)
if(NOT WIN32)
  find_program(GZIP_EXECUTABLE gzip)
  if(GZIP_EXECUTABLE)
    # -n: no name or time stamp inside, so the same page compresses to the same bytes.
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/usb_series.1.gz
      COMMAND ${GZIP_EXECUTABLE} -9nkf usb_series.1
      DEPENDS ${PROJECT_BINARY_DIR}/usb_series.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
    add_custom_target(usb_series_man ALL DEPENDS ${PROJECT_BINARY_DIR}/usb_series.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/usb_series.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/usb_series.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# usb_series-report (scripts/report) and its manual page: a run recorded on the camera's bus for a
# problem report (Linux: usbmon).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/report DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME usb_series-report)
  configure_file(${PROJECT_SOURCE_DIR}/docs/usb_series-report.1
                 ${PROJECT_BINARY_DIR}/usb_series-report.1 COPYONLY)
  if(GZIP_EXECUTABLE)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/usb_series-report.1.gz
      COMMAND ${GZIP_EXECUTABLE} -9nkf usb_series-report.1
      DEPENDS ${PROJECT_BINARY_DIR}/usb_series-report.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
    add_custom_target(usb_series_report_man ALL DEPENDS ${PROJECT_BINARY_DIR}/usb_series-report.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/usb_series-report.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/usb_series-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "captures a series of frames from the USB camera with vendor id 0x833C")
set(CPACK_PACKAGE_CONTACT "${USB_SERIES_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip: the .exe, the README, the licence and the third-party notices. scripts/windows puts the
  # texts that come with the libraries linked into the .exe (libusb's LGPL-2.1 and authors, the
  # MinGW-w64 runtime's copyright) into USB_SERIES_THIRD_PARTY_DIR before it packs.
  set(USB_SERIES_THIRD_PARTY_DIR "" CACHE PATH
      "Directory of the linked libraries' licence texts that the .zip carries")
  install(FILES README.md docs/windows.md LICENSE THIRD-PARTY-NOTICES.txt DESTINATION .)
  if(USB_SERIES_THIRD_PARTY_DIR)
    install(DIRECTORY ${USB_SERIES_THIRD_PARTY_DIR}/ DESTINATION .)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  option(USB_SERIES_DEBIAN_PACKAGE
         "Install the copyright and changelog that a Debian package carries in /usr/share/doc" OFF)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME usb-series)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${USB_SERIES_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # libc6 and libusb-1.0-0, with versions
  # What usb_series-report records the bus and lists the camera with; it says what it lacks.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tcpdump, usbutils")
  # A cross build's package is for its target (the toolchain file names it as dpkg does), not for
  # the architecture dpkg reports on the building machine.
  if(CMAKE_CROSSCOMPILING AND USB_SERIES_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${USB_SERIES_DEBIAN_ARCHITECTURE})
  endif()
  set(CPACK_PACKAGE_DESCRIPTION [=[
usb_series opens the first USB camera with vendor id 0x833C that it finds,
takes it through its start-up sequence and stores up to 45 frames as raw
files of 38,456 bytes each, asking the camera for a flat-field correction
every ten frames. It runs from a console or a script, takes no
configuration and is done in a few seconds.

The package includes a udev rule that gives the camera to the user at the
local seat and to the members of group plugdev, and usb_series-report,
which records one run on the camera's USB bus for a problem report.]=])
  # postinst and postrm apply the udev rule to a camera already plugged in, where udev runs.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  if(USB_SERIES_DEBIAN_PACKAGE)
    set(deb_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PACKAGE_NAME})
    # A native package: its packaging is part of the source, so the version has no Debian revision
    # and the changelog is changelog.gz.
    set(USB_SERIES_DEB_VERSION "${PROJECT_VERSION}")
    # copyright (machine-readable): LICENSE's permission text, each line indented, blank ones " .".
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
    list(FIND license_lines "Permission is hereby granted, free of charge, to any person obtaining a copy"
         permission)
    list(SUBLIST license_lines ${permission} -1 license_lines)
    set(USB_SERIES_LICENSE_BODY "")
    foreach(line IN LISTS license_lines)
      if(line STREQUAL "")
        set(line ".")
      endif()
      string(APPEND USB_SERIES_LICENSE_BODY " ${line}\n")
    endforeach()
    string(REGEX REPLACE "\n$" "" USB_SERIES_LICENSE_BODY "${USB_SERIES_LICENSE_BODY}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
                   ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                   ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
    if(NOT GZIP_EXECUTABLE)
      message(FATAL_ERROR "USB_SERIES_DEBIAN_PACKAGE needs gzip")
    endif()
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
      COMMAND ${GZIP_EXECUTABLE} -9nkf changelog
      DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian VERBATIM)
    add_custom_target(usb_series_debian_changelog ALL
                      DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
                  ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${deb_doc})
  endif()
endif()
include(CPack)
