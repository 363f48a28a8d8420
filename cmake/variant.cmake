# SPDX-License-Identifier: MIT
# How a build of the tool is made. The tool's pieces (every source but the entry) are compiled
# once, into usb_series_tool; each build links them and brings two things of its own: its output
# directory, through a generated source (output_dir.cmake), and the libusb it runs on, the real
# one or the simulated one (sim/), which the caller links.

# Adds to `target` the tool's pieces and `output_dir` as the tool's output directory. With PROGRAM,
# `target` gets the entry too (src/main.cpp) and is a program like the real one; without it, the
# target's own code runs the tool in process through usb_series_main(). The target's own code
# finds the directory as OUTPUT_DIR, as the tool does.
function(usb_series_add_variant target output_dir)
  cmake_parse_arguments(arg "PROGRAM" "" "" ${ARGN})
  if(arg_PROGRAM)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/main.cpp)
  endif()
  target_link_libraries(${target} PRIVATE usb_series_tool)
  usb_series_add_output_dir(${target} "${output_dir}")
  target_compile_definitions(${target} PRIVATE USB_SERIES_VERSION="${PROJECT_VERSION}")
endfunction()
