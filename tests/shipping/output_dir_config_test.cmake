# SPDX-License-Identifier: MIT
# The output directory as the build takes it: refused when unsafe or ambiguous, normalised
# otherwise, and compiled in exactly as written whatever characters it holds.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder> -P output_dir_config_test.cmake
#
# Each value is checked in a cmake process of its own (a refusal ends the process); WIN32 is set
# by hand for the Windows rules. Last, one real build with a path full of quotes, spaces and
# characters beyond ASCII must print that path in its --help; its generated source holds ASCII
# alone, so that a compiler reading it in another character set keeps the path's bytes.
if(ONE_VALUE)
  include("${SOURCE_DIR}/cmake/output_dir.cmake")
  usb_series_normal_output_dir(normal "${VALUE}")
  message("normal=[${normal}]")
  return()
endif()

set(failures 0)

# `want` is "=<normal form>" or "!<pattern of the configure error>".
function(expect value win32 want)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DONE_VALUE=1 "-DSOURCE_DIR=${SOURCE_DIR}" "-DVALUE=${value}"
            "-DWIN32=${win32}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(SUBSTRING "${want}" 0 1 kind)
  string(SUBSTRING "${want}" 1 -1 expected)
  if(kind STREQUAL "=")
    set(normal "<none>")
    if(err MATCHES "normal=\\[([^]]*)\\]")
      set(normal "${CMAKE_MATCH_1}") # empty for an empty normal form
    endif()
    if(NOT status EQUAL 0 OR NOT normal STREQUAL "${expected}")
      message(SEND_ERROR "'${value}' (WIN32=${win32}): want '${expected}', got: ${err}")
    endif()
  elseif(status EQUAL 0 OR NOT err MATCHES "${expected}")
    message(SEND_ERROR "'${value}' (WIN32=${win32}): want an error matching '${expected}', got "
                       "status ${status}: ${err}")
  endif()
endfunction()

# POSIX
expect("/x/series" 0 "=/x/series")
expect("/x//y///series/" 0 "=/x/y/series")
expect("/x/series//" 0 "=/x/series")
expect("series" 0 "!is not an absolute path")
expect("./series" 0 "!is not an absolute path")
expect("/x/../series" 0 "!has a '.' or '..' component")
expect("/x/./series" 0 "!has a '.' or '..' component")
expect("/x/series/.." 0 "!has a '.' or '..' component")
expect("/tmp/bs\\frames" 0 "!holds a backslash")
expect("/" 0 "!is the root of a file system")
expect("/x/..y/series" 0 "=/x/..y/series") # a name that merely starts with dots
string(REPEAT "a" 118 long)
expect("/${long}" 0 "=/${long}") # "/aaa.../f44.bin" is 127 characters
expect("/${long}a" 0 "!must fit in 127 characters")
# Windows
expect("D:\\data\\series" 1 "=D:/data/series")
expect("D:\\data\\series\\" 1 "=D:/data/series")
expect("C:/Users/u/AppData/Local/Temp/usb_series/series" 1
       "=C:/Users/u/AppData/Local/Temp/usb_series/series")
expect("\\\\server\\share\\series" 1 "=//server/share/series")
expect("D:data\\series" 1 "!is not an absolute path")
expect("" 1 "=") # none fixed: the tool finds it in the user's temporary folder when it runs
expect("" 0 "=") # the same on POSIX: /tmp/usb_series-UID/series, UID whoever runs it
expect("\\data\\series" 1 "!is not an absolute path")
expect("D:\\data\\..\\series" 1 "!has a '.' or '..' component")
expect("D:\\" 1 "!is the root of a file system")

# Configures and builds the tool in `build` with USB_SERIES_OUTPUT_DIR set to `dir`; ends the test
# when either fails.
function(build_tool build dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}"
                          "-DUSB_SERIES_OUTPUT_DIR=${dir}" -DUSB_SERIES_TESTS=OFF
                          -DUSB_SERIES_EMULATOR=OFF
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring with '${dir}' failed: ${err}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" --target usb_series
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building with '${dir}' failed: ${out}${err}")
  endif()
endfunction()

# A real build: the directory reaches the program exactly as written.
set(quoted "/tmp/usb_series_config_test/a \"quoted\" dir's %s/José é1/日本/series")
set(build "${WORK_DIR}/quoted_build")
file(REMOVE_RECURSE "${build}")
build_tool("${build}" "${quoted}")
execute_process(COMMAND "${build}/usb_series" --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
string(FIND "${help}" "\n  ${quoted}\n" at)
if(NOT status EQUAL 0 OR at LESS 0)
  message(SEND_ERROR "--help does not show '${quoted}' on a line of its own: ${help}")
endif()
# MSVC reads a source without a byte-order mark in the user's code page (932 in Japan), GCC with
# -finput-charset: the path's bytes must come through either, so the source holds none beyond ASCII.
set(generated "${build}/usb_series_output_dir.cpp")
file(READ "${generated}" hex HEX)
string(REGEX MATCHALL ".." bytes "${hex}")
foreach(byte IN LISTS bytes)
  if(byte MATCHES "^[89a-f]")
    message(SEND_ERROR "${generated} holds bytes beyond ASCII (0x${byte}): a compiler that reads "
                       "it in another character set changes the path")
    break()
  endif()
endforeach()
load_cache("${build}" READ_WITH_PREFIX cache_ CMAKE_CXX_COMPILER CMAKE_CXX_COMPILER_ID)
if(cache_CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(WRITE "${build}/print_output_dir.cpp"
       "#include <cstdio>\nextern const char OUTPUT_DIR[];\nint main() { fputs(OUTPUT_DIR, stdout); }\n")
  execute_process(COMMAND "${cache_CMAKE_CXX_COMPILER}" -finput-charset=CP932
                          "-I${SOURCE_DIR}/src" "${generated}" "${build}/print_output_dir.cpp"
                          -o "${build}/print_output_dir"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "compiling ${generated} as code page 932 failed: ${err}")
  else()
    execute_process(COMMAND "${build}/print_output_dir" OUTPUT_VARIABLE printed)
    if(NOT printed STREQUAL quoted)
      message(SEND_ERROR "compiled as code page 932, the path became '${printed}'")
    endif()
  endif()
endif()

# The same build with none fixed, as the Debian package is built: --help names the directory of
# whoever runs it, the manual page /tmp/usb_series-UID/series, and they agree with the README as
# a fixed build's do. Only the generated source is built again.
build_tool("${build}" "")
execute_process(COMMAND "${SOURCE_DIR}/tests/shipping/docs_agree.sh" "${build}/usb_series"
                        "${SOURCE_DIR}/README.md" "${build}/usb_series.1" ""
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(SEND_ERROR "a build with no output directory: the documents disagree: ${out}${err}")
endif()
file(REMOVE_RECURSE "${build}")
