/* The checks of the plain C test hosts. CHECK(cond) and CHECK_EQ(a, b) go on
 * after a failure: each failure writes one line to standard error,
 *   FILE:LINE: check failed: COND
 *   FILE:LINE: A is VALUE, expected VALUE
 * and counts in check_failures, which the host turns into its exit status.
 * A host with more to say of where a check failed (the device under test,
 * say) defines CHECK_CONTEXT() before including this file, as a statement
 * that writes its part to standard error, ended by ": "; it comes after
 * FILE:LINE: on each line. CHECK_EQ compares as long integers. Plain C99,
 * for hosts of one source file each, run on one thread. */
#ifndef FERROX_TESTS_CHECK_H
#define FERROX_TESTS_CHECK_H

#include <stdio.h>

#ifndef CHECK_CONTEXT
#define CHECK_CONTEXT() ((void)0)
#endif

static int check_failures = 0;

#define CHECK(cond)                                         \
    do {                                                    \
        if (!(cond)) {                                      \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
            CHECK_CONTEXT();                                \
            fprintf(stderr, "check failed: %s\n", #cond);   \
            ++check_failures;                               \
        }                                                   \
    } while (0)

#define CHECK_EQ(a, b)                                                            \
    do {                                                                          \
        long check_a_ = (long)(a), check_b_ = (long)(b);                          \
        if (check_a_ != check_b_) {                                               \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);                       \
            CHECK_CONTEXT();                                                      \
            fprintf(stderr, "%s is %ld, expected %ld\n", #a, check_a_, check_b_); \
            ++check_failures;                                                     \
        }                                                                         \
    } while (0)

#endif
