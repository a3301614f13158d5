/* Runs the shared workload and leaves its results in a global array. */
#include "workload_core.h"

unsigned workload_results[WORKLOAD_RESULTS];
volatile unsigned workload_rounds = 8;

int main(void)
{
    workload(workload_results, workload_rounds);
    return 0;
}
