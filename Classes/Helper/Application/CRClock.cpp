/*
 * Hands out the installed clock or, while none is installed, a Qt clock created once and never
 * destroyed.
 */
#include "CRClock.h"

#include <atomic>

#include "CRQtClock.h"

namespace {
std::atomic<CRClock*> g_current{nullptr};
}

CRClock::~CRClock() = default;

CRClock& CRClock::current()
{
    if (CRClock* clock = g_current.load()) {
        return *clock;
    }
    static CRQtClock* qtClock = new CRQtClock;
    return *qtClock;
}

void CRClock::setCurrent(CRClock* clock) { g_current.store(clock); }
