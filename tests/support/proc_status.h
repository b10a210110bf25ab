// One figure of the process's own /proc/self/status ("VmRSS", "RssFile",
// ...), in bytes: what tests and benchmarks read to say how much of a
// model stays resident.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

// The field's value in bytes (the file gives kB), or -1 when the file or
// the field cannot be read.
inline long long proc_status_bytes(const char * field) {
    FILE * f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    const std::string key = std::string(field) + ":";
    char              line[256];
    long long         out = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, key.c_str(), key.size()) == 0) {
            long long kb = 0;
            if (sscanf(line + key.size(), "%lld", &kb) == 1) {
                out = kb * 1024;
            }
            break;
        }
    }
    fclose(f);
    return out;
}
