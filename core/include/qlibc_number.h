// The one strict parser of number fields, public for the libraries and the
// program alike.
// Each caller states its format's rule;
// the digits, the range and the end of the field are checked here alike.
// Header-only and free of allocation, so a forked child may use it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace qlibc {

struct NumberRule {
    bool skipBlanks = false;    // leading space, tab, newline, VT, FF or CR
    bool plus = false;          // an optional '+'
    bool minus = false;         // an optional '-'
    bool wholeField = true;     // digits to the end of the text; else the digits at its start
    int base = 10;              // 10, or 16 where a format writes hexadecimal
    uint64_t max = UINT64_MAX;  // the largest magnitude
    bool saturate = false;      // a larger one reads as max instead of failing
};

enum class NumberEnd { Ok, NoDigits, TooLarge, NotWhole };

struct Number {
    NumberEnd end = NumberEnd::NoDigits;
    bool negative = false;
    uint64_t magnitude = 0;
    size_t used = 0;  // characters taken, blanks and sign included

    bool ok() const { return end == NumberEnd::Ok; }
    // The signed value; meant for rules whose max fits int64_t.
    int64_t value() const
    {
        int64_t v = static_cast<int64_t>(magnitude);
        return negative ? -v : v;
    }
};

inline int digitValue(char c, int base)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline Number ParseNumber(std::string_view text, const NumberRule &rule)
{
    Number n;
    size_t i = 0;
    if (rule.skipBlanks)
        while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) ++i;
    if (i < text.size() && ((text[i] == '+' && rule.plus) || (text[i] == '-' && rule.minus))) {
        n.negative = text[i] == '-';
        ++i;
    }
    size_t first = i;
    bool tooLarge = false;
    const uint64_t base = static_cast<uint64_t>(rule.base);
    for (int d; i < text.size() && (d = digitValue(text[i], rule.base)) >= 0; ++i) {
        uint64_t digit = static_cast<uint64_t>(d);
        if (tooLarge) continue;
        if (n.magnitude > (rule.max - digit) / base) {
            tooLarge = true;
            if (!rule.saturate) break;
            n.magnitude = rule.max;
        } else {
            n.magnitude = n.magnitude * base + digit;
        }
    }
    n.used = i;
    if (i == first) {
        n.magnitude = 0;
        n.negative = false;
        n.end = NumberEnd::NoDigits;
    } else if (tooLarge && !rule.saturate) {
        n.end = NumberEnd::TooLarge;
    } else if (rule.wholeField && i != text.size()) {
        n.end = NumberEnd::NotWhole;
    } else {
        n.end = NumberEnd::Ok;
    }
    return n;
}

}  // namespace qlibc
