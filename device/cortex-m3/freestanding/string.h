/* The three functions of <string.h> the loader's core uses, for a freestanding build without a C
 * library; the port defines them. */
#ifndef TARVIK_FREESTANDING_STRING_H
#define TARVIK_FREESTANDING_STRING_H

#include <stddef.h>

void *memcpy(void *destination, const void *source, size_t count);
void *memset(void *destination, int value, size_t count);
int memcmp(const void *a, const void *b, size_t count);

#endif
