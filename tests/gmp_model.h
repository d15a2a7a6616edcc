// What rsahex must print, worked out independently with GMP: the value cut into pieces in base modulus,
// lowest first, each raised to the exponent reduced modulo the modulus (a reduced exponent of zero
// leaves a piece as it is, as the dependency's square-and-multiply does), put back in reverse order.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <gmpxx.h>
#include <string>

// The bytes as one number, the first byte least significant.
mpz_class valueOf (const std::string& bytes);

// The result line for a value.
std::string line (const mpz_class& value);

// Piece by piece, dividing what is left each time: fine for a few thousand pieces.
mpz_class piecewise (mpz_class value, const mpz_class& exponent, const mpz_class& modulus);

// The same for a modulus of 2 to 62, through GMP's own conversion to digits in that base: fast for
// hundreds of thousands of pieces.
mpz_class digitwise (const mpz_class& value, const mpz_class& exponent, int modulus);
