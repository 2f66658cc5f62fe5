// The XOR_PREVIOUS decoder for the baseline x86-64 target.
#define GFEX_XOR_DECODE_NAME DecodeXorPreviousBaseline
#define GFEX_XOR_DECODE_SSSE3 0
#include "XorDecode.inc"
