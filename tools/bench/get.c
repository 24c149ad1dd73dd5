/*
 * get URL FILE [BUFFER_BYTES]
 * get --default-buffer
 *
 * A download on its own: one libcurl GET streamed into FILE through fwrite(),
 * as the curl tool writes it. Without BUFFER_BYTES libcurl keeps its default
 * receive buffer; with it, CURLOPT_BUFFERSIZE is set to that many bytes.
 * scripts/bench times the two against each other to show what the buffer
 * size is worth, and times it alone beside a signed run, whose hash must keep
 * up with the transfer. --default-buffer prints the default of the libcurl headers
 * this was built against (CURL_MAX_WRITE_SIZE), for the report.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t write_data(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, (FILE*)file);
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--default-buffer") == 0) {
        printf("%d\n", CURL_MAX_WRITE_SIZE);
        return 0;
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: get URL FILE [BUFFER_BYTES] | get --default-buffer\n");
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
