/*
 * Hands out one shared object, built at first use and never deleted.
 */
#include "CRAnalyzersCount.h"

CRAnalyzersCount& CRAnalyzersCount::shared()
{
    static CRAnalyzersCount* count = new CRAnalyzersCount;
    return *count;
}
