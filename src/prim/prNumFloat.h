// The Float and Double primitives, registered as two groups.
#pragma once

#include <string>

// Registers primitives 40-54 and 590-593, 600-606, 609.
void initFloatPrims();
// Registers primitives 560-585 and 587-589.
void initDoublePrims();
// Registers primitives 1590 and 1591: a Double's decimal text and the
// Double a decimal text reads as.
void initDoubleTextPrims();

// The shortest decimal that reads back to [x]: plain from 0.001 up to 10^7
// ("0.1", "100.0"), else one digit, a fraction and an exponent ("1.0E7",
// "2.5E-5"); "NaN", "Infinity", "-Infinity" and "-0.0" as they are.
std::string doubleText(double x);
// The Double [text] reads as, as strtod reads it; false when the whole text
// is not one decimal number.
bool doubleFromText(const std::string &text, double *out);
