#pragma once

#include <cstdint>
#include <string>

class CRPathAnalyzer;

// How an analysis reports to whoever started it (the path watcher). Every
// call but the first comes on the main thread.
class CRPathAnalyzerDelegate {
public:
    virtual ~CRPathAnalyzerDelegate() = default;
    // A re-analysis request replaced an earlier one, whose event will never
    // get an analysis of its own. On the thread that asked for the analysis.
    virtual void analyzerWillIgnoreRedundantEvent(CRPathAnalyzer* analyzer, uint64_t eventID,
                                                  const std::string& forPath) = 0;
    // The walk is over (or was skipped).
    virtual void analyzerDidFinishAnalyzingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                                bool recursively) = 0;
    // The compressor is done with one of the analysis's files.
    virtual void analyzerCompressorDidProcessFile(CRPathAnalyzer* analyzer, const std::string& file) = 0;
    // The last file is done (or there were none): the analysis is over.
    virtual void analyzerCompressorDidFinishCompressingPath(CRPathAnalyzer* analyzer, const std::string& path,
                                                           bool recursively) = 0;
};
