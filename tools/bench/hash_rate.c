/*
 * hash_rate MIB
 *
 * What hashing a signed agent costs on this machine, and how much a second
 * thread can hide of it: the time to hash MIB MiB with libsodium's
 * BLAKE2b-512 (as src/download/ does) on one thread, and the time for two
 * threads that each hash MIB MiB at once. On two free cores the second time
 * equals the first; where the "cores" share one (hyperthreads, a busy
 * host), it approaches twice the first. Prints the medians of 5 rounds in
 * milliseconds: "ONE<TAB>TWO".
 */
#include <pthread.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { rounds = 5, chunk = 64 * 1024 };

static unsigned char* data;
static size_t size;

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void* hash_all(void* unused) {
    (void)unused;
    crypto_generichash_blake2b_state state;
    unsigned char digest[64];
    crypto_generichash_blake2b_init(&state, NULL, 0, sizeof digest);
    for (size_t at = 0; at < size; at += chunk) {
        crypto_generichash_blake2b_update(&state, data + at, chunk);
    }
    crypto_generichash_blake2b_final(&state, digest, sizeof digest);
    return NULL;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 2 || atoi(argv[1]) <= 0 || sodium_init() < 0) {
        fprintf(stderr, "usage: hash_rate MIB\n");
        return 2;
    }
    size = (size_t)atoi(argv[1]) << 20;
    data = malloc(size);
    if (data == NULL) {
        return 1;
    }
    memset(data, 0x5a, size);
    double one[rounds], two[rounds];
    for (int i = 0; i < rounds; ++i) {
        double start = now_ms();
        hash_all(NULL);
        one[i] = now_ms() - start;
        pthread_t other;
        start = now_ms();
        if (pthread_create(&other, NULL, hash_all, NULL) != 0) {
            return 1;
        }
        hash_all(NULL);
        pthread_join(other, NULL);
        two[i] = now_ms() - start;
    }
    qsort(one, rounds, sizeof one[0], by_value);
    qsort(two, rounds, sizeof two[0], by_value);
    printf("%.1f\t%.1f\n", one[rounds / 2], two[rounds / 2]);
    free(data);
    return 0;
}
