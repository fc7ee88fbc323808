#pragma once

// The EFU's series, in single precision: each Horner step is one multiply and
// one add, rounded on its own under the unit's rounding mode. Precompiled code
// calls the same functions, so both give the same bits.

float efuAtanSeries(float t);  // t (c0 + c1 a + ... + c7 a^7) + pi/4, a = t t; no argument reduction
float efuSinSeries(float t);   // t (1 + s1 a + ... + s4 a^4), a = t t; no range reduction
float efuExpSeries(float t);   // 1 / y^4 with y = 1 + e1 t + ... + e6 t^6: about e^-t
