#pragma once

#include "FileToolOptions.h"

// `crambler estimate` and `compress --dry-run`: what compressing would save,
// from a sample of each file's blocks, with the sampling error stated.
// Changes nothing.
class EstimateRun {
public:
    static int run(const FileToolOptions& options);
};
