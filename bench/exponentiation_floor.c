/* The floor for one private-key job: OpenSSL's BN_mod_exp_mont_consttime once on the same numbers, and
 * nothing else but reading them and printing the result.
 * exponentiation_floor EXPONENT MODULUS VALUE, all in hex. */
// SPDX-License-Identifier: AGPL-3.0-or-later
#include <ctype.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <stdio.h>

int main (int argc, char* argv[])
{
    BIGNUM *exponent = NULL, *modulus = NULL, *value = NULL;
    BIGNUM* result = BN_new();
    BN_CTX* context = BN_CTX_new();

    if (argc < 4 || ! BN_hex2bn (&exponent, argv[1]) || ! BN_hex2bn (&modulus, argv[2]) || ! BN_hex2bn (&value, argv[3]))
        return 2;

    BN_set_flags (exponent, BN_FLG_CONSTTIME);

    if (! BN_mod_exp_mont_consttime (result, value, exponent, modulus, context, NULL))
        return 1;

    char* digits = BN_bn2hex (result);

    for (char* c = digits; *c; ++c)
        *c = (char) tolower ((unsigned char) *c);

    puts (digits[0] == '0' && digits[1] ? digits + 1 : digits);
    OPENSSL_free (digits);
    return 0;
}
