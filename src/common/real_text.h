// Reals written the way the drive tools have always written them in logs and CSV files: the
// shortest decimal that reads back as the same double, "10.0" rather than "10" or "1e+01",
// scientific only for very small or very large magnitudes ("1e-05", "1e+16").
#pragma once

#include <string>

std::string shortest_real_text(double value);

// C's "%.<digits>g": `digits` significant digits, trailing zeros dropped, exponent form below
// 1e-4 and from 10^digits on ("36", "0.1", "1.5e+07").
std::string general_real_text(double value, int digits = 7);
