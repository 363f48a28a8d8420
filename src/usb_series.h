// SPDX-License-Identifier: MIT
// The tool's run as a function: everything main() does, so that tests, the fuzz target and the
// benchmarks can run the tool in their own process.
#pragma once

// Reads the arguments, runs a capture (or prints help or the version) and returns the exit status.
int usb_series_main(int argc, char *argv[]);
