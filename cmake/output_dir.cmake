# SPDX-License-Identifier: MIT
# The output directory is compiled into the tool. It reaches the code through a generated source,
# not a -D string, so that whatever the path holds arrives as the path and not as C escapes.

# Checks `dir` and sets `variable` to its normal form: absolute, one separator between components
# and none at the end; on Windows `\` becomes `/`, and an empty `dir` stays empty (the tool finds
# the directory when it runs: the user's own). Refuses `.` and `..` components, and on POSIX a
# backslash, which would be part of a name there and is almost certainly a Windows path by mistake.
function(usb_series_normal_output_dir variable dir)
  if(dir STREQUAL "") # found when the tool runs, for whoever runs it
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()
  set(value "${dir}")
  if(WIN32)
    string(REPLACE "\\" "/" value "${value}")
  elseif(value MATCHES "\\\\")
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${dir}' holds a backslash: on this system it "
                        "would be part of a folder's name. Use / between folders.")
  endif()
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  if(value MATCHES "[${first_control}-${last_control}]")
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${dir}' holds a control character")
  endif()
  # An absolute path: /x on POSIX; C:/x or //server/share/x on Windows.
  if(WIN32)
    set(absolute "^([A-Za-z]:/|//[^/])")
  else()
    set(absolute "^/")
  endif()
  if(NOT value MATCHES "${absolute}")
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${dir}' is not an absolute path: a relative one "
                        "would depend on the folder the tool is started from")
  endif()
  set(unc "")
  if(value MATCHES "^//")
    set(unc "/") # keep the double slash that starts a network path
  endif()
  string(REGEX REPLACE "/+" "/" value "${value}")
  string(REGEX REPLACE "(.)/$" "\\1" value "${value}")
  set(value "${unc}${value}")
  if(value MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${dir}' has a '.' or '..' component: name the "
                        "directory itself")
  endif()
  if(value STREQUAL "/" OR value MATCHES "^[A-Za-z]:/?$")
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${dir}' is the root of a file system")
  endif()
  # "<dir>/f44.bin" must fit a path buffer of 128 bytes with its terminating zero.
  string(LENGTH "${value}/f44.bin" length)
  if(length GREATER 127)
    message(FATAL_ERROR "USB_SERIES_OUTPUT_DIR '${value}' is too long: frame paths "
                        "('${value}/f44.bin', ${length} characters) must fit in 127 characters")
  endif()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# Adds to `target` a generated source that defines OUTPUT_DIR as `dir` (checked and normalised).
function(usb_series_add_output_dir target dir)
  usb_series_normal_output_dir(value "${dir}")
  string(REPLACE "\\" "\\\\" literal "${value}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  # Each byte beyond ASCII as a three-digit octal escape, which no compiler's source or execution
  # character set changes (MSVC reads a source without a byte-order mark in the user's code page).
  foreach(code RANGE 128 255)
    string(ASCII ${code} byte)
    math(EXPR high "${code} / 64")
    math(EXPR middle "${code} / 8 % 8")
    math(EXPR low "${code} % 8")
    string(REPLACE "${byte}" "\\${high}${middle}${low}" literal "${literal}")
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_output_dir.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/output_dir.cpp.in" "${source}" @ONLY)
  target_sources(${target} PRIVATE "${source}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
