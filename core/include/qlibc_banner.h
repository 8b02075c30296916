// The start banner printed before the updater's usage text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One line on standard output: the product text, the build year, the build
// text. Nothing when the build date holds no blank.
void BuildBannerPrint(void);

// The same for a build date given in the compiler's form ("Mmm dd yyyy").
void BuildBannerPrintDate(const char *szDate);

#ifdef __cplusplus
}
#endif
