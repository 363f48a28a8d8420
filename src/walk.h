// SPDX-License-Identifier: MIT
// What the output directory's walk says the same way on every system (platform_posix.cpp,
// platform_win32.cpp); written once in platform.cpp.
#pragma once

#include <cstddef>

#include "platform.h"

// Ends a step of the walk: the step it failed at in `failure`, `text` as the reason; returns
// `error`.
int refuse(DirectoryFailure *failure, DirectoryFailure step, int error, char *reason,
           size_t reason_size, const char *text);

// Writes why a directory is refused into `reason`, as printf would: `shown` first when it names a
// directory on the way ("/x/y is owned by ..."), nothing for the output directory itself (nullptr).
#ifdef __GNUC__
__attribute__((format(printf, 4, 5)))
#endif
void walk_reason(char *reason, size_t reason_size, const char *shown, const char *format, ...);
