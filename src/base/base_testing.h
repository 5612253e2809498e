// What tests of every module may use beside the base's face: the stream the
// log writes to, to read it back or to put a failing one in its place.
#pragma once

#include <cstdio>

// A stream set here is written but never turned over or closed by the log.
FILE* logStream();
void setLogStream(FILE* file);
