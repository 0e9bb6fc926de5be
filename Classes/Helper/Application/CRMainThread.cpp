/*
 * Compares threads and posts closures through Qt's meta-object calls, with the thread of the
 * application object standing for the main thread.
 */
#include "CRMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool CRMainThread::isMainThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}

void CRMainThread::runAsync(std::function<void()> work)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) {
        work();
        return;
    }
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void CRMainThread::runAndWait(const std::function<void()>& work)
{
    if (isMainThread()) {
        work();
        return;
    }
    // isMainThread() is also true without an application, so the instance exists here; capturing
    // by reference works because this call blocks until work has run.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&work] { work(); }, Qt::BlockingQueuedConnection);
}
