// Which hand-written fast paths this build uses.
//
// KESTRINE_SSE2 selects the SSE2 kernels, KESTRINE_X86_ASM the x86 inline
// assembly of the coders. Both keep every result bit-identical to the portable
// code beside them; a KESTRINE_PORTABLE build turns both off so that code is
// compiled and tested on x86 too, not only on other targets.
#pragma once

#if defined(__SSE2__) && !defined(KESTRINE_PORTABLE)
#define KESTRINE_SSE2 1
#else
#define KESTRINE_SSE2 0
#endif

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KESTRINE_PORTABLE)
#define KESTRINE_X86_ASM 1
#else
#define KESTRINE_X86_ASM 0
#endif

#if defined(__x86_64__) && !defined(KESTRINE_PORTABLE)
#define KESTRINE_X86_64_ASM 1
#else
#define KESTRINE_X86_64_ASM 0
#endif
