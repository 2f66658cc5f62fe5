// The XOR_PREVIOUS decoder built with SSSE3 and POPCNT (the reader calls it only on
// a CPU that has both).
#define GFEX_XOR_DECODE_NAME DecodeXorPreviousSsse3
#define GFEX_XOR_DECODE_SSSE3 1
#include "XorDecode.inc"
