// Decimal text of numbers for console lines, replies and files, the same in every locale.
#pragma once

#include <string>

// `v` with exactly `decimals` digits after a '.' (0 to 100), as "%.*f" writes it in the C
// locale: fixed_text(2.5, 2) is "2.50", fixed_text(-0.004, 2) "-0.00", a NaN "nan" or "-nan".
std::string fixed_text(double v, int decimals);
// `v` as a stream writes it by default (six significant digits, C locale): 0.1 is "0.1", 1e7
// "1e+07".
std::string stream_text(double v);
