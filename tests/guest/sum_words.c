/* Sums a small table and stores partial sums; loaded and read back by the bus tests. */
static const unsigned table[8] = {1, 2, 3, 5, 8, 13, 21, 34};
unsigned results[8];

unsigned main(void)
{
    unsigned sum = 0;
    for (int i = 0; i < 8; i++) {
        sum += table[i];
        results[i] = sum;
    }
    return sum;
}
