/*
 * get URL FILE [BUFFER_BYTES]
 *
 * The bootstrap's download on its own: one libcurl GET streamed into FILE
 * through fwrite(), as src/download/ does it. Without BUFFER_BYTES libcurl
 * keeps its default receive buffer (16 KiB), as the bootstrap does; with it,
 * CURLOPT_BUFFERSIZE is set, as the curl tool does (100 KiB). scripts/bench
 * times the two against each other to show what the buffer size costs.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

static size_t write_data(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, (FILE*)file);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: get URL FILE [BUFFER_BYTES]\n");
        return 2;
    }
    FILE* file = fopen(argv[2], "wb");
    CURL* curl = curl_easy_init();
    if (file == NULL || curl == NULL) {
        fprintf(stderr, "get: cannot start\n");
        return 1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (argc == 4) {
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, atol(argv[3]));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (fclose(file) != 0 || code != CURLE_OK) {
        fprintf(stderr, "get: %s\n", curl_easy_strerror(code));
        return 1;
    }
    return 0;
}
