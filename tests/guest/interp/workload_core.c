/* A compiled workload shared by the guest program and the host test: loops,
   recursion, a switch table and calls through function pointers. */
#include "workload_core.h"

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static unsigned op_add(unsigned a, unsigned b) { return a + b; }
static unsigned op_xor(unsigned a, unsigned b) { return a ^ b; }
static unsigned op_mul(unsigned a, unsigned b) { return a * b; }
/* Both counts are masked to 0..31: a rotation by 0 would otherwise shift right by 32, which C
   leaves undefined. With the mask it gives a | a, which is a. */
static unsigned op_rot(unsigned a, unsigned b) { return (a << (b & 31)) | (a >> ((32 - (b & 31)) & 31)); }

typedef unsigned (*binop)(unsigned, unsigned);
static binop const ops[4] = {op_add, op_xor, op_mul, op_rot};

static unsigned classify(unsigned v)
{
    switch (v % 11) {
    case 0: return 3;
    case 1: return v * 7;
    case 2: return v ^ 0x55;
    case 3: return v >> 2;
    case 4: return v + 100;
    case 5: return ~v;
    case 6: return v * v;
    case 7: return v - 9;
    case 8: return v | 0x1000;
    case 9: return v & 0xFF;
    default: return 42;
    }
}

static void sort(int* a, int n)
{
    for (int i = 1; i < n; ++i) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

void workload(unsigned* out, unsigned rounds)
{
    unsigned acc = 0x12345678u;
    for (unsigned r = 0; r < rounds; ++r) {
        /* The low bits of the running value pick the operation, so one wrong result can change
           which calls follow. */
        for (unsigned i = 0; i < 64; ++i) acc = ops[(acc ^ i) & 3](acc, i * 2654435761u);
        acc += classify(acc);
    }
    out[0] = acc;
    out[1] = fib(15);
    int arr[16];
    unsigned seed = acc;
    for (int i = 0; i < 16; ++i) {
        seed = seed * 1103515245u + 12345u;
        /* `seed >> 8` is below 2^24, so values lie between -4194304 and 12582911 and the sort can
           meet both signs. */
        arr[i] = (int)(seed >> 8) - (1 << 22);
    }
    sort(arr, 16);
    for (int i = 0; i < 16; ++i) out[2 + i] = (unsigned)arr[i];
    int q = -1234567;
    /* Signed division truncates toward zero: the quotient is -94966 and the remainder -9, with the
       dividend's sign. */
    out[18] = (unsigned)(q / 13);
    out[19] = (unsigned)(q % 13);
    out[20] = 0xFFFFFFF0u / 7u;
    /* Widened before multiplying, as the product needs more than 32 bits. */
    long long wide = (long long)q * 987654;
    out[21] = (unsigned)(wide >> 32);
    out[22] = (unsigned)wide;
}
