// Plumbing shared by the device library's sources; not part of its public
// surface.
#pragma once

#include <syslog.h>

#include "qlibc_err.h"

// Failures land in the core library's per-thread error state, so a caller
// reads them back the same way whichever library failed.
#define KOVA_ERR_RECORD(code) QLIBCErrSet((code), __FILE__, __LINE__)

// The format starts with the "%s:%d " (or "%s(%d): ") prefix; the helper
// fills it with the calling site, so the message stays greppable as written.
#define KOVA_LOG(prio, fmt, ...) \
    syslog((prio), fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
