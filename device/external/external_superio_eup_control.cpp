/*
 * Changes two bits of one Super I/O register through the BIOS device: it reads the register, sets
 * or clears only the bits 0x12 and writes the value back, so every other bit keeps its state.
 */
#include <sys/ioctl.h>

#include "kova_external.h"
#include "kova_internal.h"
#include "qlibc_raii.h"

namespace {
constexpr uint8_t kEupDevice = 4;
constexpr uint8_t kEupRegister = 0xFA;
constexpr uint8_t kEupBits = 0x12;
}  // namespace

extern "C" int KOVAExternalSuperioEupControl(int enable)
{
    qlibc::UniqueFd fd(KOVABiosOpen());
    if (!fd) {
        KOVA_LOG(LOG_ERR, "%s:%d open kovabios faild.");
        return -1;
    }
    SUPERIO_REGISTER reg = {kEupDevice, kEupRegister, 0};
    if (ioctl(fd.get(), KOVA_BIOS_REQ_SUPERIO_READ, &reg) != 0) {
        KOVA_LOG(LOG_ERR, "%s:%d superio read faild.");
        return -1;
    }
    // 0x12 is bits 1 and 4. A read of 0x05 becomes 0x17 when enabled, and 0x17 becomes 0x05 when
    // disabled.
    reg.value = enable ? static_cast<uint8_t>(reg.value | kEupBits) : static_cast<uint8_t>(reg.value & ~kEupBits);
    if (ioctl(fd.get(), KOVA_BIOS_REQ_SUPERIO_WRITE, &reg) != 0) {
        KOVA_LOG(LOG_ERR, "%s:%d superio write faild.");
        return -1;
    }
    return 0;
}
