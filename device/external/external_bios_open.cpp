#include <fcntl.h>
#include <sys/ioctl.h>

#include "kova_external.h"

// The request numbers are the device's encoding of their records' sizes.
static_assert(KOVA_BIOS_REQ_COMMAND == _IOWR('K', 0x01, BIOS_COMMAND));
static_assert(KOVA_BIOS_REQ_RTC_TIME_GET == _IOC(_IOC_READ | _IOC_WRITE, 'K', 0x05, 7));
static_assert(KOVA_BIOS_REQ_POWER_ON_SCHEDULE == _IOC(_IOC_READ | _IOC_WRITE, 'K', 0x13, 308));
static_assert(KOVA_BIOS_REQ_SUPERIO_READ == _IOC(_IOC_READ | _IOC_WRITE, 'K', 0xD8, 3));
static_assert(KOVA_BIOS_REQ_SUPERIO_WRITE == _IOC(_IOC_READ | _IOC_WRITE, 'K', 0xD9, 3));
static_assert(KOVA_BIOS_REQ_QUERY == _IOC(_IOC_READ | _IOC_WRITE, 'K', 0xDA, 4));

extern "C" int KOVABiosOpen(void)
{
    // Not handed on to the programs the caller starts while it holds it.
    return open(KOVA_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
