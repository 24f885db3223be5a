// Every part of the tests' support at once, for a test that has not yet
// picked the parts it uses (the FFmpeg adapter's test). The library's own
// tests include the parts:
//   CacheFiles.h    the cache directory and the files in it (tools/Files.h)
//   ContentBytes.h  the true bytes of a content
//   LogCapture.h    the capture of the library's log lines
//   ChildProcess.h  code run in a child that ends as a killed one
//   Knobs.h         the harnesses' knobs and random numbers
//   Counts.h        the harnesses' figures for the CI report
//   Interpose.h     finding the C library's call behind a replacement
//   CacheDirTest.h  the fixture, and checked writes and reads
#pragma once

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "Counts.h"
#include "Interpose.h"
#include "Knobs.h"
#include "LogCapture.h"
