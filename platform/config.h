// The constants that differ between the platforms, chosen in this one place: every
// interface header that needs one includes this header, never a backend's directly.
#pragma once

#if defined(_WIN32)
#include "platform/win32/config.h"
#else
#include "platform/posix/config.h"
#endif
