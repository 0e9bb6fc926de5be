#pragma once

#include <QObject>

// The analyzer registry's observable "analyzersCount": observers hear
// before and after every change of the registry. Main thread only.
class CRAnalyzersCount : public QObject {
    Q_OBJECT
public:
    static CRAnalyzersCount& shared();

signals:
    void analyzersCountWillChange();
    void analyzersCountChanged();

private:
    CRAnalyzersCount() = default;
    friend class CRPathAnalyzer;
};
