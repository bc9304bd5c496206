// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSU_COMMON_WIPE_H
#define VELTOSU_COMMON_WIPE_H

#include <QByteArray>

#include <cstddef>
#include <cstring>

/*
 * The wiping of secrets for the library, the job, the CLI, the daemon and
 * the daemon's runs (the stub, which links only the C library, has
 * explicit_bzero()).
 *
 * A QByteArray may share its buffer with other QByteArrays. wipe() and
 * discard() leave a shared buffer alone, since another owner still reads
 * it, and the last owner wipes it when it lets it go. So a secret held by
 * several QByteArrays is let go of with discard() by each of them, and the
 * last one wipes it; a buffer is never wiped behind the back of another
 * owner, and a secret is never copied into a QByteArray that is not let go
 * of the same way.
 */

/*
 * Clears the registers that copies of a secret pass through: the vector
 * registers, which glibc's string routines use for anything longer than a
 * few bytes and which keep what they held until something else needs
 * them, and the scratch general registers. A register that still holds a
 * password is written to memory by the kernel for every signal handler
 * that runs, and to a core's register notes.
 *
 * Every register cleared here is one that a call may change anyway, so the
 * caller loses nothing.
 */
__attribute__((noinline)) inline void clearRegisters()
{
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx512) {
        // The upper sixteen, which the EVEX forms of the string routines use
        // so as to leave the others alone; no compiled code of ours does.
        asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                     "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                     "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                     "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                     "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                     "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                     "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                     "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                     "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                     "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
                     "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
                     "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
                     "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
                     "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
                     "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
                     "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
                     "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
                     "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
                     "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
                     "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"
                     "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"
                     "vpxord %%zmm12, %%zmm12, %%zmm12\n\t"
                     "vpxord %%zmm13, %%zmm13, %%zmm13\n\t"
                     "vpxord %%zmm14, %%zmm14, %%zmm14\n\t"
                     "vpxord %%zmm15, %%zmm15, %%zmm15\n\t"
                     "vzeroupper" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    } else if (avx) {
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    } else {
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                     "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                     "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                     "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                     "pxor %%xmm15, %%xmm15" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    }
    asm volatile("xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\t"
                 "xor %%edi, %%edi\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\t"
                 "xor %%r11d, %%r11d" ::
                     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
#endif
}

/** Clears the registers when the scope it lives in is left, however that is. */
struct ClearRegistersOnExit {
    ClearRegistersOnExit() = default;
    ClearRegistersOnExit(const ClearRegistersOnExit &) = delete;
    ClearRegistersOnExit &operator=(const ClearRegistersOnExit &) = delete;
    ~ClearRegistersOnExit() { clearRegisters(); }
};

/*
 * Overwrites n bytes at p with fill, then clears the registers the bytes
 * went through. The stores go through a volatile pointer so that the
 * compiler cannot drop them as dead before a free.
 */
inline void wipeBytes(char *p, std::size_t n, char fill = 0)
{
    volatile char *v = p;
    while (n--) {
        *v++ = fill;
    }
    clearRegisters();
}

/*
 * Overwrites the bytes of b with fill, keeping its size. A buffer that is
 * shared with another byte string is left alone: its other owner still
 * reads it and will wipe it in turn.
 */
inline void wipe(QByteArray &b, char fill = 0)
{
    if (!b.isEmpty() && b.isDetached()) {
        wipeBytes(b.data(), std::size_t(b.size()), fill);
    }
}

/* Wipes b, as wipe() does, and lets its buffer go. */
inline void discard(QByteArray &b)
{
    wipe(b);
    b = QByteArray();
}

/*
 * Gives b room for at least capacity bytes without leaving a copy of them
 * behind: QByteArray::reserve() would free the old buffer unwiped, so the
 * bytes go to a new buffer and the old one is wiped before it is freed.
 */
inline void reserveWiped(QByteArray &b, int capacity)
{
    if (b.capacity() >= capacity) {
        return;
    }
    QByteArray bigger;
    bigger.reserve(capacity);
    bigger.append(b);
    wipe(b);
    b.swap(bigger);
}

/*
 * Makes room in b for n more bytes as reserveWiped() does, doubling its
 * capacity when it grows, so that a run of appends copies little.
 */
inline void reserveMoreWiped(QByteArray &b, int n)
{
    if (b.capacity() < b.size() + n) {
        reserveWiped(b, qMax(2 * b.capacity(), b.size() + n));
    }
}

/* Appends n bytes at p to b, so that no freed buffer keeps what b held. */
inline void appendWiped(QByteArray &b, const char *p, int n)
{
    reserveMoreWiped(b, n);
    b.append(p, n);
}

inline void appendWiped(QByteArray &b, const QByteArray &more)
{
    appendWiped(b, more.constData(), more.size());
}

// How much of the stack below the caller scrubStack() overwrites: more than
// the deepest call chain that handles a secret uses.
constexpr std::size_t stackScrubBytes = 64 * 1024;

/*
 * Overwrites the stack below the caller's frame, where the functions that
 * handled a secret left their locals and spills, then clears the
 * registers. Call it from a frame that outlives them all (an event loop,
 * before it sleeps): what lies below is dead there.
 */
__attribute__((noinline)) inline void scrubStack()
{
    char area[stackScrubBytes];
    ::explicit_bzero(area, sizeof(area));
    // Keeps the array, and the stores, from being optimised away.
    asm volatile("" : : "r"(area) : "memory");
    clearRegisters();
}

#endif
