#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "kova_external.h"
#include "kova_internal.h"
#include "qlibc_raii.h"

namespace {

// Seconds to add to a local time to get UTC, daylight saving included.
long localToUtcSeconds()
{
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    int32_t dst = 0;
    if (localtime_r(&now, &tm) && tm.tm_isdst == 1) {
        tm.tm_isdst = 0;
        dst = static_cast<int32_t>(mktime(&tm) - now);
    }
    return timezone - dst;
}

// The day after bit d is bit d + 1 (bit 0 after bit 6).
uint8_t rotateDays(uint8_t mask, long days)
{
    long by = ((days % 7) + 7) % 7;
    uint8_t out = 0;
    for (int d = 0; d < 7; ++d)
        if (mask & (1u << d)) out |= static_cast<uint8_t>(1u << ((d + by) % 7));
    return out;
}

POWER_ON_SCHEDULE_ENTRY toUtc(const POWER_ON_SCHEDULE_ENTRY &e, long hours, long minutes)
{
    long m = e.minute + minutes;
    int carry = m < 0 ? -1 : (m >= 60 ? 1 : 0);
    long h = e.hour + carry + hours + 24;
    // h is 0 to 71 for every offset below a day; a rule of 24 hours or more
    // still lands on its own day and hour rather than beyond them.
    long day = h >= 0 ? h / 24 : -((23 - h) / 24);
    return {static_cast<uint8_t>((m + 60) % 60), static_cast<uint8_t>(h - day * 24),
            rotateDays(e.weekdays, day - 1)};
}

// Entries that do not fit the record or the clock would reach the board as
// garbage, or make it read past the record.
bool fits(const POWER_ON_SCHEDULE &s)
{
    if (s.count > POWER_ON_SCHEDULE_MAX) return false;
    for (int32_t i = 0; i < s.count; ++i)
        if (s.entries[i].minute > 59 || s.entries[i].hour > 23) return false;
    return true;
}

}  // namespace

extern "C" int KOVAExternalAutoPowerOnHwSet(POWER_ON_SCHEDULE *pSchedule)
{
    if (!pSchedule || !fits(*pSchedule)) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueFd fd(KOVABiosOpen());
    if (!fd) return -1;

    if (!pSchedule->enabled) {
        if (ioctl(fd.get(), KOVA_BIOS_REQ_POWER_ON_SCHEDULE, pSchedule) < 0) return -1;
        KOVAUart2Write(UART2_CMD_SCHEDULE_OFF, 0, nullptr);
        return 0;
    }

    POWER_ON_SCHEDULE utc;
    memset(&utc, 0, sizeof utc);
    utc.count = pSchedule->count;
    utc.enabled = pSchedule->enabled;
    long shift = localToUtcSeconds();
    long hours = shift / 3600;
    long minutes = (shift - hours * 3600) / 60;
    for (int32_t i = 0; i < pSchedule->count; ++i) utc.entries[i] = toUtc(pSchedule->entries[i], hours, minutes);

    if (ioctl(fd.get(), KOVA_BIOS_REQ_POWER_ON_SCHEDULE, &utc) < 0) return -1;
    if (ioctl(fd.get(), KOVA_BIOS_REQ_QUERY, nullptr) == 1) KOVAExternalSuperioEupControl(0);
    KOVAUart2Write(UART2_CMD_SCHEDULE_ON, 0, nullptr);
    return 0;
}
