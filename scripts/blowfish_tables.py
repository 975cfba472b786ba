#!/usr/bin/env python3
"""Writes archive/crypto/blowfish_tables.cpp: the initial P-array and S-boxes of Blowfish, the
hexadecimal digits of the fraction of pi taken 32 bits at a time (18 + 4 * 256 words).

Pi comes from Machin's formula in integer arithmetic, with guard digits beyond the words needed.
"""
import sys

WORDS = 18 + 4 * 256
BITS = WORDS * 32 + 64  # guard bits


def arctan_inverse(x, one):
    total = term = one // x
    x2, n, sign = x * x, 3, -1
    while term:
        term //= x2
        total += sign * (term // n)
        sign, n = -sign, n + 2
    return total


def pi_fraction_bits():
    one = 1 << BITS
    pi = 4 * (4 * arctan_inverse(5, one) - arctan_inverse(239, one))
    return pi - 3 * one  # the fraction, scaled by 2**BITS


def main(out_path):
    frac = pi_fraction_bits()
    words = [(frac >> (BITS - 32 * (i + 1))) & 0xFFFFFFFF for i in range(WORDS)]
    lines = ["// The initial P-array and S-boxes of Blowfish: the hexadecimal digits of the fraction",
             "// of pi, 32 bits at a time. Written by scripts/blowfish_tables.py; do not edit.",
             '#include "archive/crypto/blowfish_tables.h"', "",
             "namespace custrel::crypto {", ""]

    def table(name, values):
        lines.append("const uint32_t %s[%d] = {" % (name, len(values)))
        for i in range(0, len(values), 6):
            lines.append("    " + " ".join("0x%08X," % v for v in values[i:i + 6]))
        lines.append("};")
        lines.append("")

    table("kBlowfishInitialP", words[:18])
    lines.append("const uint32_t kBlowfishInitialS[4][256] = {")
    for box in range(4):
        values = words[18 + 256 * box:18 + 256 * (box + 1)]
        lines.append("    {")
        for i in range(0, 256, 6):
            lines.append("        " + " ".join("0x%08X," % v for v in values[i:i + 6]))
        lines.append("    },")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace custrel::crypto")
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "archive/crypto/blowfish_tables.cpp")
