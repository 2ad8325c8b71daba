// The lines that identify the package's INF files among the copies the system keeps as
// %WINDIR%\inf\oemN.inf, and the reading that looks for them. Only the C runtime is used
// here, so the matching builds and is exercised off Windows too.
#pragma once

#include <stdio.h>

// A table of strings stored with its count.
struct StringTable {
  const char* const* entries;
  int count;
};

// Line beginnings that identify the package's INF files among %WINDIR%\inf\oemN.inf.
extern const StringTable InfLineTable;

// The number (1 to InfLineTable.count) of the first row that text begins with, byte for byte
// and case-sensitive; 0 when it begins with none.
int InfLineRow(const char* text);
bool StartsWithInfLine(const char* text);

// Reads the file from where it stands in pieces of at most 79 characters, each ending after a
// line feed at the latest, and compares each piece with the rows in turn. The number of the
// row that the first matching piece begins with; 0 when the file ends without one.
int PackageLineRow(FILE* file);
// The same, giving up with 0 after `reads` reads: a file that never reports its end is left.
int PackageLineRowWithin(FILE* file, unsigned long long reads);
