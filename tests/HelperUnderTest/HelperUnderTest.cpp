/*
 * Swaps the program's current clock and shared compressor for ones with scaled time and unreadable
 * load sources.
 */
#include "HelperUnderTest.h"

#include <memory>

#include "CRClock.h"
#include "CRCompressor.h"
#include "CRQtClock.h"
#include "CRSystemLoadHandler.h"
#include "DiskLoadSource.h"
#include "ProcessorLoadSource.h"

void HelperUnderTest::installSeams()
{
    CRClock::setCurrent(new CRQtClock(kTimeScale));
    // Sources that cannot be read leave both loads at 0.
    auto* loads = new CRSystemLoadHandler(std::make_unique<ProcessorLoadSource>("/nonexistent"),
                                          std::make_unique<DiskLoadSource>("/nonexistent", "/nonexistent"));
    // Only the loads are replaced; every other service stays as a default-constructed Services
    // leaves it.
    CRCompressor::Services services;
    services.loads = loads;
    CRCompressor::setSharedCompressorForTesting(new CRCompressor(services));
}
