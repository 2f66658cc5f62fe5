// Hides a value from the optimiser: the compiler must assume it is unknown, as a
// handler pointer or a size coming from the card's library would be.
//
// benchmark::DoNotOptimize is not used for this: with g++ its two-alternative
// constraint ("+m,r") can drop the store of a value that is read again later, and a
// handler pointer then reads as garbage.
#pragma once

namespace gfex_bench {

template <class T>
inline T Opaque(T value) {
    asm volatile("" : "+r"(value));
    return value;
}

}  // namespace gfex_bench
