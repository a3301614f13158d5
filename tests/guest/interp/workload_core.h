/*
 * Lets C and C++ callers share the workload and its result count.
 */
#ifndef WORKLOAD_CORE_H
#define WORKLOAD_CORE_H
#define WORKLOAD_RESULTS 23
#ifdef __cplusplus
extern "C" {
#endif
void workload(unsigned* out, unsigned rounds);
#ifdef __cplusplus
}
#endif
#endif
