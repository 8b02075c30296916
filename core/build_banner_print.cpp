/*
 * Prints one banner line: a fixed product text, the year taken from a date string, then a fixed
 * build text. Both texts are kept as int arrays, each character lowered at compile time by its own
 * shift (1 and 3). PutShifted adds the same shift back while printing, so the shift used in
 * storing and in printing each text must match.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "qlibc_banner.h"

namespace {

// The texts live in the program only shifted, so the banner is not a
// plain string in the binary.
template <size_t N>
constexpr std::array<int32_t, N - 1> Shifted(const char (&text)[N], int shift)
{
    std::array<int32_t, N - 1> out{};
    // Stopping at i + 1 < N leaves out the terminating NUL, so an N-byte literal yields N - 1
    // entries.
    for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<unsigned char>(text[i]) - shift;
    return out;
}

constexpr auto kProduct = Shifted("HVX NAS OS Updater ", 1);
constexpr auto kBuild = Shifted(" edition; built by the HVX NAS team.", 3);
// Fails the build if either text changes length.
static_assert(kProduct.size() == 19 && kBuild.size() == 36);

void PutShifted(const int32_t *text, size_t n, int shift)
{
    // The low byte plus the shift gives back the stored character.
    for (size_t i = 0; i < n; ++i) putchar(static_cast<unsigned char>((text[i] & 0xFF) + shift));
}

}  // namespace

extern "C" void BuildBannerPrintDate(const char *szDate)
{
    if (!szDate) return;
    char szBuf[16] = {};
    // Copies at most 15 bytes into a zeroed buffer, so szBuf stays terminated; a longer date is
    // cut first.
    strncpy(szBuf, szDate, sizeof szBuf - 1);
    const char *szYear = nullptr;
    // Walks back to the last space; the year is whatever follows it, as in __DATE__'s "Mmm dd
    // yyyy".
    for (size_t i = strnlen(szBuf, sizeof szBuf); i-- > 0;) {
        if (szBuf[i] == ' ') {
            szYear = szBuf + i + 1;
            break;
        }
    }
    // Without a space nothing at all is printed.
    if (!szYear) return;
    PutShifted(kProduct.data(), kProduct.size(), 1);
    printf("%s", szYear);
    PutShifted(kBuild.data(), kBuild.size(), 3);
    putchar('\n');
}

extern "C" void BuildBannerPrint(void) { BuildBannerPrintDate(__DATE__); }
