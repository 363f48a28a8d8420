// SPDX-License-Identifier: MIT
// The program's entry: the whole run is usb_series_main(), which the tests also call in process.
#include "usb_series.h"

int main(int argc, char *argv[]) {
    return usb_series_main(argc, argv);
}
