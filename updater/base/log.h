// The updater's syslog helper and the error-state suffix of its messages.
#pragma once

#include <syslog.h>

#include "qlibc_err.h"

// The format starts with the "%s:%d " prefix; the helper fills it with the
// calling site, so each message stays greppable as written.
#define UPDT_LOG(prio, fmt, ...) \
    syslog((prio), fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Arguments for a trailing "[0x%04X %s:%d]": the calling thread's last
// recorded failure.
#define UPDT_ERR_ARGS static_cast<unsigned>(QLIBCErrGet()), QLIBCErrGetFile(), QLIBCErrGetLine()
