/* The boot executable on the test disc: fills a small table, so the file has real code and data. */
unsigned table[64];

unsigned main(void)
{
    unsigned x = 0x2545F491u;
    for (int i = 0; i < 64; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        table[i] = x;
    }
    return x;
}
