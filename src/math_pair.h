// Two doubles side by side, for loops that sum several independent chains at
// once (namespace korvel): GCC's and Clang's vector extension, which every
// target supports (on x86-64 as one SSE2 register). Each lane is rounded as
// the scalar operation would be, so code that pairs independent sums keeps
// each sum's bits.
#ifndef KORVEL_MATH_PAIR_H
#define KORVEL_MATH_PAIR_H

namespace korvel {

typedef double Pair __attribute__((vector_size(16)));

}  // namespace korvel

#endif  // KORVEL_MATH_PAIR_H
