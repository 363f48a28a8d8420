// SPDX-License-Identifier: MIT
#include "urb_status.h"

#include <cerrno>

#include <libusb.h>

namespace camera {

// Silence leaves the switch and also gets -EPROTO; unanswered() picks out Silence and the TIMEOUT
// error, the transfers that the host's time-out ends.
int urb_status(const Transfer &t) {
    switch (t.result) {
    case Result::Done:
        return 0;
    case Result::Stall:
        return -EPIPE;
    case Result::Gone:
        return -ESHUTDOWN;
    case Result::Error:
        if (t.error == LIBUSB_ERROR_PIPE)
            return -EPIPE;
        if (t.error == LIBUSB_ERROR_OVERFLOW)
            return -EOVERFLOW;
        if (t.error == LIBUSB_ERROR_NO_DEVICE)
            return -ENODEV;
        return -EPROTO;
    case Result::Silence:
        break;
    }
    return -EPROTO;
}

// A TIMEOUT error looks the same to the host as Silence: nothing comes back.
bool unanswered(const Transfer &t) {
    return t.result == Result::Silence ||
           (t.result == Result::Error && t.error == LIBUSB_ERROR_TIMEOUT);
}

} // namespace camera
