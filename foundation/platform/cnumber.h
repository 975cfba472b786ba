// Number conversions in the C locale, whatever the process locale says.
#pragma once

namespace custrel::platform {

// The decimal conversion of the C run-time library (leading blanks, sign, decimal or hexadecimal
// digits, exponent, "inf", "nan") with the C locale's '.' as decimal point; 0 when the text holds
// no number. Overflow gives an infinity, underflow a value near 0, as strtod does.
double ParseDoubleC(const char *text);

}  // namespace custrel::platform
